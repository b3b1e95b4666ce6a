#pragma once

#include <QEventLoop>
#include <QtGlobal>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// Work on a thread of its own that the window may stop waiting for (a "跳过",
// a "取消"). The work must take what it needs by value and report only through
// state it shares by std::shared_ptr, so that once the window has stopped
// waiting nothing it could reach is gone. The work is given a cancel flag and
// should end soon after it is set (libcurl transfers check it in their
// progress callback, about once a second).
//
// A task that is destroyed while its work still runs sets the flag and hands
// the thread over to be joined when the application quits (or its object is
// destroyed), so no thread outlives the libraries it uses and none is leaked.
class BackgroundTask {
public:
    using Work = std::function<void(const std::atomic<bool>& cancel)>;

    explicit BackgroundTask(Work work);
    ~BackgroundTask();
    Q_DISABLE_COPY(BackgroundTask)

    bool done() const;
    // Asks the work to stop; it may still run for a moment.
    void cancel();
    // Turns the event loop until the work has returned or stop_waiting() is
    // called (from an event handled meanwhile). True when the work returned.
    bool wait(QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);
    // Makes a running wait() return at once; the work goes on.
    void stop_waiting();

    // Joins every abandoned thread now (the application's quit does it too).
    static void join_abandoned();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

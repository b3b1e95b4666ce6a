#include "common/background_task.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <mutex>
#include <vector>

struct BackgroundTask::Shared {
    std::atomic<bool> cancel{false};
    std::mutex mutex;  // guards done and loop
    bool done = false;
    QEventLoop* loop = nullptr;  // the running wait(), told to quit when the work returns
};

namespace {

std::mutex abandoned_mutex;
std::vector<std::thread> abandoned;
// Joins the abandoned threads when the application quits (QCoreApplication's
// aboutToQuit comes before main() cleans up the libraries) and again when the
// application object goes, for programs that never run exec().
QPointer<QObject> reaper;

void watch_application() {
    if (reaper || QCoreApplication::instance() == nullptr) return;
    reaper = new QObject(QCoreApplication::instance());
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, reaper,
                     &BackgroundTask::join_abandoned);
    QObject::connect(reaper, &QObject::destroyed, [] { BackgroundTask::join_abandoned(); });
}

}  // namespace

BackgroundTask::BackgroundTask(Work work) : m_shared(std::make_shared<Shared>()) {
    watch_application();
    std::shared_ptr<Shared> shared = m_shared;
    m_thread = std::thread([shared, work = std::move(work)] {
        work(shared->cancel);
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->done = true;
        // Posted while the loop exists; a loop destroyed before the event is
        // delivered takes the event with it.
        if (shared->loop != nullptr)
            QMetaObject::invokeMethod(shared->loop, "quit", Qt::QueuedConnection);
    });
}

BackgroundTask::~BackgroundTask() {
    if (done()) {
        m_thread.join();
        return;
    }
    cancel();
    if (QCoreApplication::instance() == nullptr) {
        m_thread.join();
        return;
    }
    std::lock_guard<std::mutex> lock(abandoned_mutex);
    abandoned.push_back(std::move(m_thread));
}

bool BackgroundTask::done() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->done;
}

void BackgroundTask::cancel() {
    m_shared->cancel.store(true);
}

bool BackgroundTask::wait(QEventLoop::ProcessEventsFlags flags) {
    QEventLoop loop;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (m_shared->done) return true;
        m_shared->loop = &loop;
    }
    loop.exec(flags);
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->loop = nullptr;
    return m_shared->done;
}

void BackgroundTask::stop_waiting() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->loop != nullptr)
        QMetaObject::invokeMethod(m_shared->loop, "quit", Qt::QueuedConnection);
}

void BackgroundTask::join_abandoned() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(abandoned_mutex);
        threads.swap(abandoned);
    }
    for (std::thread& thread : threads) thread.join();
}

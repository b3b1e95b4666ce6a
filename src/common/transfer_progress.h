#pragma once

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <mutex>

// What a long transfer has done so far, written by the thread that does it and
// read by the window's progress dialog; and the user's request to stop.
class TransferProgress {
public:
    std::atomic<qint64> bytes{0};        // bytes moved
    std::atomic<qint64> total_bytes{0};  // 0: not known
    std::atomic<int> files{0};           // files complete

    void set_current(const QString& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current = name;
    }
    QString current() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_current;
    }

    // The user asked to stop; the work ends as soon as it looks.
    void request_cancel() { m_cancel.store(true); }
    bool cancel_requested() const { return m_cancel.load(); }
    const std::atomic<bool>* cancel_flag() const { return &m_cancel; }
    // The work saw the request and stopped before it was complete.
    void mark_stopped() { m_stopped.store(true); }
    bool stopped() const { return m_stopped.load(); }

private:
    mutable std::mutex m_mutex;
    QString m_current;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_stopped{false};
};

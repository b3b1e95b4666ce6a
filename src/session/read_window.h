#pragma once

#include <QtGlobal>

// How many bytes of reads to keep in flight on one remote file. A long, fat
// link needs at least bandwidth × round trip in flight or it idles between
// replies; a short one does not, and a larger window only queues at the
// server. The window starts at kInitialBytes and is sized from what the
// replies show: the shortest round trip seen stands for the link's own delay,
// and the bytes that arrived over the last such interval for its bandwidth.
// While the replies come back without queueing behind each other the window
// doubles each round trip (their product is then the window itself); once
// they queue, the product stops growing. It never shrinks and stays within
// kMaxBytes.
class ReadWindow {
public:
    static constexpr quint32 kRequestSize = 64 * 1024;
    static constexpr qint64 kInitialBytes = 16 * kRequestSize;
    static constexpr qint64 kMaxBytes = 16 * 1024 * 1024;

    ReadWindow() = default;

    // The reply to a request sent at sent_ns came at now_ns with bytes of data
    // (any monotonic clock in nanoseconds).
    void on_reply(qint64 sent_ns, qint64 now_ns, qint64 bytes);

    qint64 bytes() const { return m_bytes; }
    // Requests of kRequestSize to keep in flight.
    int requests() const { return static_cast<int>(m_bytes / kRequestSize); }
    // The shortest round trip seen, -1 before the first reply.
    qint64 min_rtt_ns() const { return m_min_rtt_ns; }

private:
    qint64 m_bytes = kInitialBytes;
    qint64 m_min_rtt_ns = -1;
    qint64 m_interval_start_ns = -1;
    qint64 m_interval_bytes = 0;
};

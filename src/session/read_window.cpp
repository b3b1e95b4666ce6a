#include "session/read_window.h"

#include <algorithm>

namespace {

// Rates are measured over at least this long, so that a burst of replies
// that were queued together does not pass for a fast link.
constexpr qint64 kMinIntervalNs = 2 * 1000 * 1000;

}  // namespace

void ReadWindow::on_reply(qint64 sent_ns, qint64 now_ns, qint64 bytes) {
    const qint64 rtt = std::max<qint64>(1, now_ns - sent_ns);
    if (m_min_rtt_ns < 0 || rtt < m_min_rtt_ns) m_min_rtt_ns = rtt;
    if (m_interval_start_ns < 0) {
        // The first reply opens the first interval; its bytes came before it.
        m_interval_start_ns = now_ns;
        return;
    }
    m_interval_bytes += bytes;
    const qint64 elapsed = now_ns - m_interval_start_ns;
    if (elapsed < std::max(m_min_rtt_ns, kMinIntervalNs)) return;

    // bandwidth × round trip, with the bandwidth seen over the interval; twice
    // that, so that a window that is the only limit keeps growing.
    const double product = static_cast<double>(m_interval_bytes) / static_cast<double>(elapsed) *
                           static_cast<double>(m_min_rtt_ns);
    const qint64 wanted = static_cast<qint64>(std::min(2.0 * product, double(kMaxBytes)));
    if (wanted > m_bytes) m_bytes = std::min(kMaxBytes, wanted - wanted % kRequestSize);
    m_interval_start_ns = now_ns;
    m_interval_bytes = 0;
}

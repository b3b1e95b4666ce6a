/*
 * Carries bytes between an SftpClient's buffers and one libssh channel. open() sets up the channel
 * and then takes turns until the client is ready; after that send() only queues a request, and
 * turn() does the actual writing and reading. await() repeats turns until the client holds the
 * wanted reply. Failures that end the link go through _break(), which keeps the first reason,
 * while a cancel seen in turn() leaves the link unbroken so that a bounded await can still run.
 */
#include "session/sftp/sftp_link.h"

#include <poll.h>

#include <algorithm>

namespace {

// Bytes handed to libssh per call at most.
constexpr uint32_t kMaxWrite = 256 * 1024;
// Bytes taken off the channel per turn at most, so that the deadline and the
// cancel are looked at between them.
constexpr int kMaxReadPerTurn = 4 * 1024 * 1024;

QString _closed_text() {
    return QStringLiteral("SFTP会话已关闭");
}

QString _interrupted_text() {
    return QStringLiteral("连接已关闭");
}

QString _cancelled_text() {
    return QStringLiteral("已取消");
}

}  // namespace

SftpLink::SftpLink(std::shared_ptr<SshSession> session, const std::atomic<bool>* cancel)
    : m_session(std::move(session)), m_cancel(cancel) {
    // The clock must run before the client is made, as now_ms() reads it. Its zero is also where
    // the time limit for opening starts.
    m_clock.start();
    m_client = std::make_unique<SftpClient>(now_ms());
}

SftpLink::~SftpLink() {
    abandon();
}

// Later failures do not replace the first reason; callers get that one back. Returns false so that
// a caller can fail in one statement.
bool SftpLink::_break(const QString& error, QString* out) {
    if (!m_broken) {
        m_broken = true;
        m_error = error;
    }
    if (out != nullptr) *out = m_error;
    return false;
}

bool SftpLink::_open_channel(QString* error) {
    const bool created = m_session->locked([&](ssh_session session) {
        if (session == nullptr) return false;
        m_channel = ssh_channel_new(session);
        if (m_channel == nullptr) *error = m_session->error_locked(QStringLiteral("无法创建通道"));
        return m_channel != nullptr;
    });
    if (!created) return _break(error->isEmpty() ? _interrupted_text() : *error, error);
    // Both steps are driven without blocking, waiting with the lock released.
    bool subsystem = false;
    // Goes round twice at least: first until the session channel is open, then until the subsystem
    // has started. While libssh answers SSH_AGAIN, the same call is repeated to carry the pending
    // step on.
    for (;;) {
        QString failure;
        const int rc = m_session->locked([&](ssh_session session) {
            if (session == nullptr) return SSH_ERROR;
            // Blocking mode belongs to the whole session, so it is switched back before the lock
            // is released and no other holder of the lock meets the changed mode.
            ssh_set_blocking(session, 0);
            const int result = subsystem ? ssh_channel_request_subsystem(m_channel, "sftp")
                                         : ssh_channel_open_session(m_channel);
            ssh_set_blocking(session, 1);
            if (result == SSH_ERROR)
                failure = m_session->error_locked(QStringLiteral("无法打开SFTP通道"));
            // Kept for turn(), which needs the socket to wait until it can be written.
            if (result == SSH_OK) m_fd = ssh_get_fd(session);
            return result;
        });
        if (rc == SSH_OK && subsystem) return true;
        if (rc == SSH_OK) {
            subsystem = true;
            continue;
        }
        // Asked before looking at rc, so that a closed connection is reported as such and not as a
        // libssh failure.
        if (m_session->interrupted()) return _break(_interrupted_text(), error);
        if (rc != SSH_AGAIN)
            return _break(failure.isEmpty() ? _interrupted_text() : failure, error);
        // Unlike a cancel in turn(), this one breaks the link, as there is no working channel for
        // a clean-up to use.
        if (m_cancel != nullptr && m_cancel->load()) {
            m_cancelled = true;
            return _break(_cancelled_text(), error);
        }
        if (now_ms() > kOpenLimitMs)
            return _break(QStringLiteral("无法打开SFTP通道：服务器没有响应"), error);
        m_session->wait_readable(kWaitMs);
    }
}

bool SftpLink::open(QString* error) {
    if (!_open_channel(error)) return false;
    // The client's own deadline, checked in each turn, ends this loop if the server never answers.
    while (!m_client->ready()) {
        if (!turn(true, error)) return false;
    }
    return true;
}

// Nothing leaves here; the bytes go out with the next turn. An id of 0 means no request was made,
// and await() turns it into an error.
uint32_t SftpLink::send(uint8_t type, const QByteArray& body, bool keep_reply) {
    if (m_broken) return 0;
    return m_client->send(type, body, now_ms(), keep_reply);
}

bool SftpLink::turn(bool wait, QString* error) {
    if (m_broken) return _break(m_error, error);
    // Reported without _break(): the link stays usable for a bounded await, which sets
    // m_ignore_cancel.
    if (!m_ignore_cancel && m_cancel != nullptr && m_cancel->load()) {
        m_cancelled = true;
        *error = _cancelled_text();
        return false;
    }
    if (m_session->interrupted()) return _break(_interrupted_text(), error);

    // kEnded means that the channel failed or was closed by the server, kClosed that there is no
    // session or channel left to use.
    enum { kGoing, kEnded, kClosed };
    bool moved = false;
    bool got = false;
    QString failure;
    const int state = m_session->locked([&](ssh_session session) -> int {
        if (session == nullptr || m_channel == nullptr) return kClosed;
        ssh_set_blocking(session, 0);
        int result = kGoing;
        // Only what the window allows: libssh would otherwise wait for the
        // window, and for the socket, with the lock held.
        while (m_client->output_size() > 0) {
            // Asked again each time round because a write uses the window up. With 600 KiB queued
            // and a window of 300 KiB, full writes take 256 and then 44 KiB; the other 300 KiB
            // stay with the client for a later turn.
            const uint32_t window = ssh_channel_window_size(m_channel);
            if (window == 0) break;
            const uint32_t n = std::min<uint32_t>(
                {static_cast<uint32_t>(m_client->output_size()), window, kMaxWrite});
            const int written = ssh_channel_write(m_channel, m_client->output(), n);
            if (written == SSH_ERROR) {
                result = kEnded;
                break;
            }
            if (written <= 0) break;
            m_client->output_taken(written);
            moved = true;
        }
        // A zero timeout sends what the socket takes now. What remains in libssh decides below
        // which kind of wait is needed.
        if (result == kGoing) m_output_pending = ssh_blocking_flush(session, 0) == SSH_AGAIN;
        int taken = 0;
        while (result == kGoing && taken < kMaxReadPerTurn) {
            const int n = ssh_channel_read_nonblocking(m_channel, m_buffer.data(),
                                                       static_cast<uint32_t>(m_buffer.size()), 0);
            if (n > 0) {
                taken += n;
                got = true;
                m_window.consumed_locked(m_channel, n);
                // A client that refuses the bytes has failed; the reason is picked up once the
                // lock is released.
                if (!m_client->feed(m_buffer.data(), n, now_ms())) break;
                continue;
            }
            // Zero bytes on an open channel without EOF just means that nothing has arrived yet.
            if (n < 0 || !ssh_channel_is_open(m_channel) || ssh_channel_is_eof(m_channel))
                result = kEnded;
            break;
        }
        if (result == kEnded) {
            failure = ssh_is_connected(session) ? _closed_text()
                                                : m_session->error_locked(_closed_text());
        }
        ssh_set_blocking(session, 1);
        return result;
    });
    if (got) {
        moved = true;
        m_session->acknowledge_promptly();
    }
    // Replies that came before the channel ended still count, but a client
    // that failed on them does not.
    if (m_client->failed()) return _break(m_client->error(), error);
    if (state != kGoing && m_session->interrupted()) return _break(_interrupted_text(), error);
    if (state == kClosed) return _break(_closed_text(), error);
    if (state == kEnded) return _break(failure, error);
    // Comes after the feeding, so a reply read in this turn is seen before the deadline is judged.
    if (!m_client->check(now_ms())) return _break(m_client->error(), error);
    // No wait after progress, since more may be ready at once.
    if (wait && !moved) {
        // With output stuck in libssh, waiting for the server alone could stall: it may be waiting
        // for that very output.
        if (m_output_pending && m_fd >= 0) {
            pollfd writable{m_fd, POLLOUT, 0};
            m_session->wait_with(&writable, 1, true, kWaitMs);
        } else {
            m_session->wait_readable(kWaitMs);
        }
    }
    return true;
}

bool SftpLink::await(uint32_t id, SftpCodec::Reply* reply, QString* error, qint64 bound_ms) {
    if (id == 0) {
        if (m_broken) return _break(m_error, error);
        *error = m_client->failed() ? m_client->error() : _closed_text();
        return false;
    }
    // A bound of 2000 ms asked for at 5000 gives 7000; -1 stands for no bound.
    const qint64 until = bound_ms >= 0 ? now_ms() + bound_ms : -1;
    m_ignore_cancel = bound_ms >= 0;
    bool ok = true;
    // Takes before turning, so a reply that came during an earlier wait costs no turn.
    while (!m_client->take(id, reply)) {
        if (!turn(true, error)) {
            // A reply that came just before the end still counts.
            ok = m_client->take(id, reply);
            break;
        }
        // A reply that arrived in the turn just made wins over the bound; the loop condition then
        // takes it.
        if (until >= 0 && now_ms() > until && !m_client->has_reply(id)) {
            ok = _break(QStringLiteral("服务器没有响应"), error);
            break;
        }
    }
    // The exits from the loop are breaks so that they pass here; a flag left set would make later
    // turns deaf to the cancel.
    m_ignore_cancel = false;
    return ok;
}

// May be called again, as the destructor does: the channel is null by then and an earlier reason
// is kept.
void SftpLink::abandon() {
    m_broken = true;
    if (m_error.isEmpty()) m_error = _closed_text();
    m_session->locked([&](ssh_session session) {
        if (session != nullptr && m_channel != nullptr) {
            if (ssh_channel_is_open(m_channel)) {
                ssh_set_blocking(session, 0);
                ssh_channel_send_eof(m_channel);
                ssh_channel_close(m_channel);
                ssh_set_blocking(session, 1);
            }
            ssh_channel_free(m_channel);
        }
        // Also cleared when the session is gone: libssh has freed the channel with it, so the
        // pointer is dropped without a free.
        m_channel = nullptr;
    });
}

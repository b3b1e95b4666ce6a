/*
 * Runs one SSH connection through libssh so that several threads can share it. A session is
 * created, optionally given a ready socket, connected and checked against the known hosts, and
 * then carries channels for shells and forwards. Calls into a shared libssh session are made under
 * the session's mutex, mostly with blocking switched off, and the waits between tries happen with
 * that mutex released. A duplicate of the socket, the guard, lets other threads wait on the
 * connection or cut it without touching libssh. Channels register with their session, so whichever
 * is closed first releases the libssh channel once.
 */
#include "session/ssh_session.h"

#include <fcntl.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QThread>
#include <algorithm>

#include "session/known_hosts.h"
#include "session/ssh_error_text.h"
#include "session/tcp_connect.h"

namespace {

// Longest wait between two tries of a step driven without blocking; data from
// the server ends the wait at once.
constexpr int kStepWaitMs = 100;
// After the login: the bound on each wait inside a blocking libssh call.
constexpr long kBlockingWaitSeconds = 10;

// Callers keep the returned array in a named variable while libssh reads its constData(); a
// pointer into a temporary would dangle after the statement.
QByteArray _utf8(const QString& text) {
    return text.toUtf8();
}

}  // namespace

// ---------------------------------------------------------------- SshHandle

void SshHandle::_dispose() {
    std::lock_guard<std::mutex> lock(m_session->m_mutex);
    // An unregistered handle was already released by its own close() or by the session's, so there
    // is nothing left to free.
    if (m_registered) {
        _release_locked();
        m_session->_forget_locked(this);
    }
}

// --------------------------------------------------------------- SshSession

SshSession::SshSession(const SshOptions& options) : m_options(options) {}

// Returns a session that is set up but not connected, or null with *error filled.
std::shared_ptr<SshSession> SshSession::create(const SshOptions& options, QString* error) {
    if (!KnownHosts::prepare(options.known_hosts_path, error)) return nullptr;

    // The shared_ptr exists before ssh_new, so each return below cleans up through the destructor,
    // which copes with a null m_session.
    std::shared_ptr<SshSession> session(new SshSession(options));
    ssh_session s = ssh_new();
    if (s == nullptr) {
        *error = QStringLiteral("无法创建SSH会话");
        return nullptr;
    }
    session->m_session = s;

    const QByteArray host = _utf8(options.host);
    const QByteArray user = _utf8(options.username);
    const QByteArray known = _utf8(options.known_hosts_path);
    const QByteArray global = _utf8(KnownHosts::global_path(options.known_hosts_path));
    // ssh_options_set takes an untyped pointer, so the compiler cannot check these types: the port
    // must be an unsigned int, the switches an int and a bool, the timeout a long.
    unsigned int port = static_cast<unsigned int>(options.port);
    int nodelay = 1;
    bool process_config = false;
    long timeout = options.timeout_seconds;

    // The configuration files are switched off first: they could otherwise add
    // a ProxyCommand, another user or port.
    bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_HOST, host.constData()) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_USER, user.constData()) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.constData()) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, global.constData()) == SSH_OK &&
              // Without it small writes and SFTP are many times slower.
              ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) == SSH_OK;
    // Zero or a negative timeout leaves libssh's own default in place; _drive reads the same value
    // as no limit.
    if (ok && timeout > 0) ok = ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK;
    // error_locked is called without the mutex here, which is fine because no other thread has
    // seen this session yet.
    if (!ok) {
        *error = session->error_locked(QStringLiteral("无法设置SSH连接参数"));
        return nullptr;
    }
    return session;
}

// close() only shuts the guards down and leaves the descriptors open. They are closed here, when
// nobody can still be polling them: a number closed earlier could be reused for another file.
SshSession::~SshSession() {
    close();
    for (std::atomic<int>* kept : {&m_guard_fd, &m_agent_guard_fd}) {
        const int fd = kept->exchange(-1);
        if (fd >= 0) ::close(fd);
    }
}

// Call with m_mutex held once the session is shared. The fallback is used when the session is gone
// or libssh has no message.
QString SshSession::error_locked(const QString& fallback) const {
    QString text;
    if (m_session != nullptr) text = QString::fromUtf8(ssh_get_error(m_session));
    // A server that closes without a word (or whose goodbye a write of ours
    // overtook) leaves libssh saying "Socket error: Success" or "disconnected".
    if (text.startsWith(QLatin1String("Socket error: Success")) ||
        text.startsWith(QLatin1String("Socket error: disconnected")))
        return QStringLiteral("服务器已断开连接");
    return text.isEmpty() ? fallback : worded_ssh_error(text);
}

// Keeps a duplicate of the connection's socket. Both descriptors refer to the same connection, so
// a shutdown through the duplicate also ends libssh's, yet libssh closing its own leaves our
// number valid. The first guard stays for the life of the object. Where both mutexes are held,
// m_mutex is taken before m_guard_mutex.
void SshSession::_set_guard(int fd) {
    std::lock_guard<std::mutex> lock(m_guard_mutex);
    if (m_guard_fd.load() >= 0 || fd < 0) return;
    const int guard = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (guard < 0) return;
    m_guard_fd.store(guard);
    // interrupt() may have run before there was a guard to shut down. Both sides hold
    // m_guard_mutex, so either it sees the guard or this line sees the flag.
    if (m_interrupted.load()) ::shutdown(guard, SHUT_RDWR);
}

// Unlike the connection's guard, this one is replaced on each call. With a negative fd the
// duplication fails, so -1 is stored and the old guard is closed.
void SshSession::_set_agent_guard(int fd) {
    std::lock_guard<std::mutex> lock(m_guard_mutex);
    const int guard = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int old = m_agent_guard_fd.exchange(guard);
    if (old >= 0) ::close(old);
    if (guard >= 0 && m_interrupted.load()) ::shutdown(guard, SHUT_RDWR);
}

// Takes m_guard_mutex only, never m_mutex: a thread inside a libssh call may be holding m_mutex,
// and the shutdown is what makes that call return.
void SshSession::interrupt() {
    std::lock_guard<std::mutex> lock(m_guard_mutex);
    m_interrupted.store(true);
    for (const int fd : {m_guard_fd.load(), m_agent_guard_fd.load()})
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Takes over fd in every case: it is either handed to libssh or closed here, so the caller must
// not use or close it afterwards. Only the first socket is accepted.
void SshSession::use_socket(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _set_guard(fd);
    if (m_session == nullptr || m_given_fd >= 0) {
        ::close(fd);
        return;
    }
    socket_t sock = fd;
    if (ssh_options_set(m_session, SSH_OPTIONS_FD, &sock) != SSH_OK) {
        ::close(fd);
        return;
    }
    // Set only after libssh has accepted the socket; _close_locked uses it to decide whether the
    // descriptor is ours to close.
    m_given_fd = fd;
}

bool SshSession::connect(QString* error, QString* recorded) {
    QString recorded_line;
    // With a place of our own for the text, the code below needs no null check.
    if (recorded == nullptr) recorded = &recorded_line;
    recorded->clear();
    bool needs_socket = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_session == nullptr || interrupted()) {
            *error = QStringLiteral("连接已关闭");
            return false;
        }
        // Only the answer is taken under the lock; the look-up and connect that follow can be slow
        // and must not hold up close().
        needs_socket = m_given_fd < 0;
    }
    // The name look-up and the TCP connect are ours, made without the lock
    // and given up at once on interrupt().
    if (needs_socket) {
        const int timeout_ms = static_cast<int>(m_options.timeout_seconds * 1000);
        const int fd = TcpConnect::open(
            m_options.host, m_options.port, timeout_ms, [this] { return interrupted(); }, error,
            m_options.address_family, m_options.unresolved_error);
        if (fd < 0) return false;
        use_socket(fd);
    }

    // Set before the attempt, so that a failed one counts too: from now on _close_locked asks
    // libssh whether it still holds the given socket.
    m_connect_called = true;
    const QString fallback =
        QStringLiteral("无法连接到 %1:%2").arg(m_options.host).arg(m_options.port);
    if (_drive([](ssh_session s) { return ssh_connect(s); }, SSH_AGAIN, fallback, error) != SSH_OK)
        return false;
    // The host key is checked before anything else goes to the server.
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lock was free between the handshake and here, so close() may have freed the session
    // meanwhile.
    if (m_session == nullptr) {
        *error = QStringLiteral("连接已关闭");
        return false;
    }
    return KnownHosts::verify(m_session, m_options.host, m_options.port, error, recorded);
}

bool SshSession::authenticate_password(const QString& password, QString* error) {
    SshCredentials credentials;
    credentials.secret = password;
    return authenticate(credentials, error);
}

void SshSession::_mark_logged_in() {
    // From here on every wait inside a blocking call is bounded too.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_session != nullptr) {
        long timeout = kBlockingWaitSeconds;
        ssh_options_set(m_session, SSH_OPTIONS_TIMEOUT, &timeout);
    }
    m_logged_in.store(true);
}

// Repeats the step until it answers something other than `again`. That value is a parameter
// because libssh's login calls use SSH_AUTH_AGAIN where others use SSH_AGAIN. The mutex is held
// for one try at a time. Results such as SSH_AUTH_DENIED are passed back as they are, with *error
// filled.
int SshSession::_drive(const std::function<int(ssh_session)>& step, int again,
                       const QString& fallback, QString* error) {
    QElapsedTimer clock;
    clock.start();
    const qint64 limit_ms = m_options.timeout_seconds * 1000;
    for (;;) {
        int rc = SSH_ERROR;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Checked on each round, since close() or interrupt() may have run during the wait.
            if (m_session == nullptr || interrupted()) {
                *error = QStringLiteral("连接已关闭");
                return SSH_ERROR;
            }
            // Blocking mode belongs to the whole session, so it is restored before the lock is
            // released; other users of the session expect it to be on.
            ssh_set_blocking(m_session, 0);
            rc = step(m_session);
            ssh_set_blocking(m_session, 1);
            // A server that hangs up leaves some steps answering "again" for
            // ever: its goodbye is the answer, at once.
            QString reason;
            if (rc == again && lost_locked(&reason)) {
                *error = reason.isEmpty() ? fallback : reason;
                return SSH_ERROR;
            }
            if (rc != again && rc != SSH_OK && rc != SSH_AUTH_SUCCESS) {
                *error = interrupted() ? QStringLiteral("连接已关闭") : error_locked(fallback);
            }
        }
        if (rc != again) return rc;
        // Checked after the try, so a step runs at least once. With 15 seconds the limit is 15000
        // ms, and the last wait can overrun it by about 100 ms. Zero means no limit.
        if (limit_ms > 0 && clock.elapsed() >= limit_ms) {
            *error =
                QStringLiteral("等待服务器 %1:%2 响应超时").arg(m_options.host).arg(m_options.port);
            return SSH_ERROR;
        }
        wait_readable(kStepWaitMs);
    }
}

// A session already closed counts as lost but leaves *reason untouched, which is why _drive falls
// back to its own text when the reason is empty.
bool SshSession::lost_locked(QString* reason) const {
    if (m_session == nullptr) return true;
    if ((ssh_get_status(m_session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) return false;
    *reason = error_locked(QStringLiteral("服务器已断开连接"));
    return true;
}

// Meant to be called repeatedly; returns false once a keepalive has gone limit_ms without any
// packet coming in. With an interval of 30000 and a limit of 15000, a last packet at 0 leads to a
// request at 30000, and a call at 45000 returns false if the line stayed silent. A closed session
// gives true.
bool SshSession::keep_alive(qint64 interval_ms, qint64 limit_ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_session == nullptr) return true;
    // libssh keeps the pointer and updates m_counter during later calls, so the counts start here
    // and the counter must live as long as the libssh session.
    if (!m_clock.isValid()) {
        m_clock.start();
        ssh_set_counters(m_session, nullptr, &m_counter);
    }
    const qint64 now = m_clock.elapsed();
    // Any incoming packet proves the server alive, not just the answer to a keepalive, so it also
    // cancels the pending one. This has to come before the limit check, or an answer already
    // counted would be taken for silence.
    if (m_counter.in_packets != m_seen_packets) {
        m_seen_packets = m_counter.in_packets;
        m_last_heard_ms = now;
        m_keepalive_sent_ms = -1;
    }
    if (m_keepalive_sent_ms >= 0 && now - m_keepalive_sent_ms >= limit_ms) return false;
    // A request goes out only after a full interval without incoming packets, and at least one
    // interval after the last attempt.
    if (now - m_last_heard_ms < interval_ms ||
        (m_last_keepalive_ms >= 0 && now - m_last_keepalive_ms < interval_ms))
        return true;
    // libssh sends a new request only once the last one's answer has been
    // taken, which the first call may only do: then the second one sends.
    const quint64 sent_before = m_counter.out_packets;
    ssh_set_blocking(m_session, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const quint64 sent = m_counter.out_packets;
        ssh_send_keepalive(m_session);
        if (m_counter.out_packets != sent) break;
    }
    ssh_set_blocking(m_session, 1);
    m_last_keepalive_ms = now;
    // The calls above may themselves have taken in packets, which count as a sign of life as well.
    if (m_counter.in_packets != m_seen_packets) {
        m_seen_packets = m_counter.in_packets;
        m_last_heard_ms = now;
        m_keepalive_sent_ms = -1;
    }
    // The limit runs from the oldest unanswered request: a later one does not restart it, and an
    // attempt that sent nothing does not start it.
    if (m_counter.out_packets != sent_before && m_keepalive_sent_ms < 0) m_keepalive_sent_ms = now;
    return true;
}

void SshSession::wait_readable(int timeout_ms) {
    wait_with(nullptr, 0, true, timeout_ms);
}

// Needs no lock: it polls the guard, which libssh cannot close underneath it. The caller's
// descriptors come first, so index i means the same in both arrays; with two of them the guard
// sits in fds[2]. At most seven are taken, which keeps the eighth slot for the guard.
void SshSession::wait_with(pollfd* others, int count, bool with_session, int timeout_ms) {
    // Returns at once after interrupt(), so callers' loops get to their own check without a delay.
    if (m_interrupted.load()) return;
    pollfd fds[8];
    int n = 0;
    for (int i = 0; i < count && n < 7; ++i) fds[n++] = others[i];
    const int guard = m_guard_fd.load();
    if (with_session && guard >= 0) fds[n++] = pollfd{guard, POLLIN, 0};
    // Nothing to poll, so the time is slept away; otherwise a caller retrying in a loop would
    // spin.
    if (n == 0) {
        QThread::msleep(static_cast<unsigned long>(timeout_ms));
        return;
    }
    ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    for (int i = 0; i < count && i < 7; ++i) others[i].revents = fds[i].revents;
}

// Socket options belong to the connection, not the descriptor, so setting this on the guard
// affects libssh's socket too. Linux does not keep TCP_QUICKACK set for good, so it has to be
// renewed.
void SshSession::acknowledge_promptly() {
    const int guard = m_guard_fd.load();
    if (guard < 0) return;
    const int on = 1;
    ::setsockopt(guard, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// The list holds plain pointers and keeps no handle alive; a handle must be forgotten before it is
// destroyed.
void SshSession::_adopt_locked(SshHandle* handle) {
    handle->m_registered = true;
    m_handles.push_back(handle);
}

void SshSession::_forget_locked(SshHandle* handle) {
    handle->m_registered = false;
    m_handles.erase(std::remove(m_handles.begin(), m_handles.end(), handle), m_handles.end());
}

void SshSession::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    _close_locked();
}

void SshSession::_close_locked() {
    if (m_session == nullptr) return;
    // Handles go first, newest to oldest, because ssh_free also frees the session's channels and
    // would leave them with dangling pointers. Each round removes one entry, so the loop ends.
    while (!m_handles.empty()) {
        SshHandle* handle = m_handles.back();
        handle->_release_locked();
        _forget_locked(handle);
    }
    // libssh still holds a socket handed in with use_socket unless it closed it
    // itself after an error; ssh_disconnect never closes such a socket.
    const bool holds_given =
        m_given_fd >= 0 && (!m_connect_called || ssh_get_fd(m_session) == m_given_fd);
    // Whether libssh still holds the given socket had to be asked before this point; after
    // ssh_free there is no session to ask.
    ssh_disconnect(m_session);
    ssh_free(m_session);
    m_session = nullptr;
    // Closed only after libssh has finished with it, so that its farewell can still be sent. If
    // libssh had closed it already, the number might by now belong to another file.
    if (holds_given) ::close(m_given_fd);
    m_given_fd = -1;
    // Our duplicate would keep the connection half alive (a jump-host pump
    // would not see it end): shut it down; it is closed with this object.
    std::lock_guard<std::mutex> guard_lock(m_guard_mutex);
    if (m_guard_fd.load() >= 0) ::shutdown(m_guard_fd.load(), SHUT_RDWR);
    // libssh closed its agent connection; ours ends it.
    if (m_agent_guard_fd.load() >= 0) ::shutdown(m_agent_guard_fd.load(), SHUT_RDWR);
}

// --------------------------------------------------------------- SshChannel

SshChannel::SshChannel(std::shared_ptr<SshSession> session, ssh_channel channel)
    : SshHandle(std::move(session)), m_channel(channel) {}

// Disposing happens here because m_channel, which _release_locked works on, is gone by the time a
// base destructor runs. It locks the session's mutex, so the last reference to a channel must not
// be dropped while holding it.
SshChannel::~SshChannel() {
    _dispose();
}

void SshChannel::_release_locked() {
    // Makes a second release harmless.
    if (m_channel == nullptr) return;
    // Sends the close first while the session is up, without waiting for a
    // server that does not read.
    ssh_session session = m_session->m_session;
    if (session != nullptr) ssh_set_blocking(session, 0);
    ssh_channel_free(m_channel);
    if (session != nullptr) ssh_set_blocking(session, 1);
    m_channel = nullptr;
}

// Creates and registers the channel under one lock, so close() cannot slip in between and miss it.
// closed_text is for a session already closed, fallback for a libssh failure without a message.
std::shared_ptr<SshChannel> SshChannel::_create(const std::shared_ptr<SshSession>& session,
                                                const QString& closed_text, const QString& fallback,
                                                QString* error) {
    std::lock_guard<std::mutex> lock(session->m_mutex);
    if (session->m_session == nullptr) {
        *error = closed_text;
        return nullptr;
    }
    ssh_channel raw = ssh_channel_new(session->m_session);
    if (raw == nullptr) {
        *error = session->error_locked(fallback);
        return nullptr;
    }
    std::shared_ptr<SshChannel> channel(new SshChannel(session, raw));
    session->_adopt_locked(channel.get());
    return channel;
}

// Opens the channel, asks for a terminal and then starts the shell, in the order the protocol
// needs. Each step gets the full time limit of _drive, so with 15 seconds the three together may
// take 45.
std::shared_ptr<SshChannel> SshChannel::open_shell(const std::shared_ptr<SshSession>& session,
                                                   QString* error,
                                                   const std::optional<ShellTerminal>& terminal) {
    const std::shared_ptr<SshChannel> channel =
        _create(session, QStringLiteral("连接已关闭"), QStringLiteral("无法创建通道"), error);
    if (!channel) return nullptr;
    // Each request is driven without blocking; a channel closed meanwhile
    // (the session was closed) ends the attempt.
    const auto on_channel = [&channel](int (*request)(ssh_channel)) {
        // Fits a libssh channel function to the signature _drive expects. request is copied
        // because it is a parameter of the outer lambda and gone once that returns.
        return [&channel, request](ssh_session) {
            return channel->m_channel != nullptr ? request(channel->m_channel) : SSH_ERROR;
        };
    };
    const QString fallback = QStringLiteral("无法打开交互式Shell");
    // Lives outside the lambda so that the pointer stays valid over repeated tries.
    const QByteArray type = terminal ? _utf8(terminal->type) : QByteArray();
    const auto request_pty = [&channel, &terminal, &type](ssh_session) {
        if (channel->m_channel == nullptr) return SSH_ERROR;
        // Without terminal details libssh chooses the type and size itself.
        if (!terminal) return ssh_channel_request_pty(channel->m_channel);
        return ssh_channel_request_pty_size(channel->m_channel, type.constData(), terminal->cols,
                                            terminal->rows);
    };
    // The chain stops at the first failure, so no shell is requested without a terminal.
    if (session->_drive(on_channel(ssh_channel_open_session), SSH_AGAIN, fallback, error) !=
            SSH_OK ||
        session->_drive(request_pty, SSH_AGAIN, fallback, error) != SSH_OK ||
        session->_drive(on_channel(ssh_channel_request_shell), SSH_AGAIN, fallback, error) !=
            SSH_OK) {
        if (error->isEmpty()) *error = fallback;
        channel->close();
        return nullptr;
    }
    return channel;
}

// A negative timeout_ms means no limit, and a null keep_going means there is no flag to stop the
// attempt. The open is tried at least once, whatever the limit.
std::shared_ptr<SshChannel> SshChannel::open_forward(const std::shared_ptr<SshSession>& session,
                                                     const QString& host, int port, int timeout_ms,
                                                     const std::atomic<bool>* keep_going,
                                                     const QString& fallback, QString* error) {
    const QByteArray target = _utf8(host);
    const std::shared_ptr<SshChannel> channel = _create(session, fallback, fallback, error);
    if (!channel) return nullptr;

    // The open is driven without blocking so that the wait for the server's
    // answer happens with the lock released (another thread may be pumping
    // other channels of the same session) and can be given up.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        int rc = SSH_ERROR;
        QString failure;
        {
            std::lock_guard<std::mutex> lock(session->m_mutex);
            // Read again on each round: closing the session during the wait sets it to null.
            ssh_channel raw = channel->m_channel;
            if (raw == nullptr || session->m_session == nullptr) {
                *error = fallback;
                return nullptr;
            }
            ssh_set_blocking(session->m_session, 0);
            // The empty string and 0 are the originator's address and port reported to the server.
            rc = ssh_channel_open_forward(raw, target.constData(), port, "", 0);
            ssh_set_blocking(session->m_session, 1);
            // Fetched while still locked, since the message belongs to the session and another
            // thread's call could replace it.
            if (rc == SSH_ERROR) failure = session->error_locked(fallback);
            // A lost connection would keep answering "again" until the time limit, so it is turned
            // into an error here.
            if (rc == SSH_AGAIN && session->lost_locked(&failure)) rc = SSH_ERROR;
        }
        if (rc == SSH_OK) return channel;
        if (rc != SSH_AGAIN) {
            *error = failure;
            return nullptr;
        }
        if (session->interrupted() || (keep_going != nullptr && !keep_going->load()) ||
            (timeout_ms >= 0 && clock.elapsed() >= timeout_ms)) {
            // Once the limit has passed, the timeout is reported even if the attempt was also
            // being stopped.
            const bool timed_out = timeout_ms >= 0 && clock.elapsed() >= timeout_ms;
            *error = timed_out ? QStringLiteral("打开到 %1:%2 的通道超时").arg(host).arg(port)
                               : fallback;
            return nullptr;
        }
        session->wait_readable(100);
    }
}

// Returns the number of bytes read, 0 when nothing is there yet, and -1 when the channel has ended
// or failed.
int SshChannel::read_ready(char* buffer, int max, bool widen) {
    std::lock_guard<std::mutex> lock(m_session->m_mutex);
    if (m_channel == nullptr) return -1;
    const int n = ssh_channel_read_nonblocking(m_channel, buffer, static_cast<uint32_t>(max), 0);
    if (n > 0) {
        // libssh hands over all it holds, up to max: a shorter read emptied it.
        m_window.consumed_locked(m_channel, n, widen && n < max);
        return n;
    }
    // libssh's 0 can mean either "nothing yet" or "finished", and the channel's state tells them
    // apart. Data still held was returned above, so the end is reported only after the last byte.
    if (n == 0 && ssh_channel_is_open(m_channel) && !ssh_channel_is_eof(m_channel)) return 0;
    return -1;
}

// May take less than size when the channel's window or the socket is full; the caller sends the
// rest later. If 32768 of 100000 bytes are taken, the next call starts at data + 32768.
int SshChannel::write_some(const char* data, int size, QString* error) {
    std::lock_guard<std::mutex> lock(m_session->m_mutex);
    if (m_channel == nullptr || m_session->m_session == nullptr) {
        *error = QStringLiteral("通道已关闭");
        return -1;
    }
    ssh_set_blocking(m_session->m_session, 0);
    const int n = ssh_channel_write(m_channel, data, static_cast<uint32_t>(size));
    ssh_set_blocking(m_session->m_session, 1);
    if (n < 0) *error = m_session->error_locked(QStringLiteral("通道已关闭"));
    return n;
}

bool SshChannel::change_pty_size(int cols, int rows, QString* error) {
    std::lock_guard<std::mutex> lock(m_session->m_mutex);
    if (m_channel == nullptr || m_session->m_session == nullptr) {
        *error = QStringLiteral("通道已关闭");
        return false;
    }
    // The request asks for no answer: it is only queued and sent as far as
    // the socket takes it now.
    ssh_set_blocking(m_session->m_session, 0);
    const int rc = ssh_channel_change_pty_size(m_channel, cols, rows);
    ssh_set_blocking(m_session->m_session, 1);
    if (rc != SSH_OK) *error = m_session->error_locked(QStringLiteral("无法调整终端大小"));
    return rc == SSH_OK;
}

bool SshChannel::close(QString* error) {
    std::lock_guard<std::mutex> lock(m_session->m_mutex);
    // Already closed here or through the session: a repeated call succeeds and does nothing.
    if (!registered_locked()) return true;
    bool ok = true;
    ssh_session session = m_session->m_session;
    if (session != nullptr) ssh_set_blocking(session, 0);
    const int closed = m_channel != nullptr && ssh_channel_is_open(m_channel)
                           ? ssh_channel_close(m_channel)
                           : SSH_OK;
    if (session != nullptr) ssh_set_blocking(session, 1);
    // SSH_AGAIN is not a failure, as the close is merely still on its way. After interrupt() the
    // socket is shut down, so an error is expected and not reported.
    if (closed == SSH_ERROR && !m_session->interrupted()) {
        ok = false;
        if (error != nullptr) *error = m_session->error_locked(QStringLiteral("关闭通道失败"));
    }
    // The error text is read before this, while the channel still exists. Releasing and forgetting
    // together leave nothing for the destructor to do.
    _release_locked();
    m_session->_forget_locked(this);
    return ok;
}

// Ends our side of the stream, then gives the peer up to wait_ms to close its own, so that data
// already written can still arrive. What the peer sends meanwhile is thrown away. With wait_ms at
// 0 it goes straight to close().
void SshChannel::close_after_eof(int wait_ms) {
    {
        std::lock_guard<std::mutex> lock(m_session->m_mutex);
        if (m_channel == nullptr || m_session->m_session == nullptr) return;
        if (ssh_channel_is_open(m_channel)) {
            ssh_set_blocking(m_session->m_session, 0);
            ssh_channel_send_eof(m_channel);
            ssh_set_blocking(m_session->m_session, 1);
        }
    }
    QElapsedTimer clock;
    clock.start();
    char scratch[4096];
    while (clock.elapsed() < wait_ms) {
        // Stays true when the channel or session has gone, which ends the loop.
        bool closed = true;
        {
            std::lock_guard<std::mutex> lock(m_session->m_mutex);
            if (m_channel != nullptr && m_session->m_session != nullptr) {
                // Drain what still arrives so the peer is not held by a full window.
                while (ssh_channel_read_nonblocking(m_channel, scratch, sizeof scratch, 0) > 0) {
                }
                closed = ssh_channel_is_closed(m_channel) != 0;
            }
        }
        if (closed || m_session->interrupted()) break;
        m_session->wait_readable(
            std::min<int>(100, wait_ms - static_cast<int>(clock.elapsed()) + 1));
    }
    // Runs however the wait ended, and does nothing if the session's close has already released
    // the channel.
    close();
}

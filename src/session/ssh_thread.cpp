#include "session/ssh_thread.h"

#include <fcntl.h>
#include <libssh/server.h>
#include <poll.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMetaMethod>
#include <algorithm>
#include <utility>

#include "common/console.h"
#include "common/wipe.h"
#include "session/jump_tunnel.h"
#include "session/utf8_stream.h"

namespace {

constexpr int kReadChunk = 1024;
// The terminal view parses what arrives in batches: larger reads mean fewer,
// larger output_signal emissions in a flood.
constexpr int kTerminalReadChunk = 16 * 1024;
// Queued pieces written together (keys come one piece each).
constexpr int kWriteBatch = 16 * 1024;
// How long a wait for the user's answer looks at stop() between its steps.
constexpr int kIdleWaitMs = 100;
constexpr long kConnectTimeoutSeconds = 10;
// How long the jump host gets to close the forwarding channel after our EOF
// when no tunnel took it over (well inside the 2 s the window gives a stop
// when it closes).
constexpr int kProxyCloseWaitMs = 500;
// How long a closed shell's connection is watched for the server's goodbye.
constexpr int kGoodbyeWaitMs = 300;

std::atomic<int> g_running{0};
std::atomic<int> g_keepalive_interval_ms{30000};
std::atomic<int> g_keepalive_limit_ms{90000};

}  // namespace

int SSHThread::running_count() {
    return g_running.load();
}

bool SSHThread::wait_for_all(int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (g_running.load() > 0) {
        if (clock.elapsed() >= timeout_ms) return false;
        QThread::msleep(10);
    }
    return true;
}

void SSHThread::set_keepalive_timing(int interval_ms, int limit_ms) {
    g_keepalive_interval_ms.store(interval_ms);
    g_keepalive_limit_ms.store(limit_ms);
}

namespace {
SshCredentials password_credentials(const QString& password) {
    SshCredentials credentials;
    credentials.secret = password;
    return credentials;
}
}  // namespace

SSHThread::SSHThread(const QString& host, int port, const QString& username,
                     const QString& password, std::shared_ptr<SshChannel> proxy_channel,
                     const QString& known_hosts_path, QObject* parent)
    : SSHThread(host, port, username, password_credentials(password), std::move(proxy_channel),
                std::nullopt, known_hosts_path, parent) {}

SSHThread::SSHThread(const QString& host, int port, const QString& username,
                     const QString& password, const JumpHost& jump, const QString& known_hosts_path,
                     QObject* parent)
    : SSHThread(host, port, username, password_credentials(password), nullptr, jump,
                known_hosts_path, parent) {}

SSHThread::SSHThread(const QString& host, int port, const QString& username,
                     const SshCredentials& credentials, std::shared_ptr<SshChannel> proxy_channel,
                     const QString& known_hosts_path, QObject* parent)
    : SSHThread(host, port, username, credentials, std::move(proxy_channel), std::nullopt,
                known_hosts_path, parent) {}

SSHThread::SSHThread(const QString& host, int port, const QString& username,
                     const SshCredentials& credentials, const JumpHost& jump,
                     const QString& known_hosts_path, QObject* parent)
    : SSHThread(host, port, username, credentials, nullptr, jump, known_hosts_path, parent) {}

SSHThread::SSHThread(const QString& host, int port, const QString& username,
                     const SshCredentials& credentials, std::shared_ptr<SshChannel> proxy_channel,
                     std::optional<JumpHost> jump, const QString& known_hosts_path, QObject* parent)
    : QThread(parent),
      m_host(host),
      m_port(port),
      m_username(username),
      m_credentials(credentials),
      m_known_hosts_path(known_hosts_path),
      m_jump(std::move(jump)),
      m_proxy_channel(std::move(proxy_channel)),
      m_read_size(kReadChunk) {
    qRegisterMetaType<std::shared_ptr<KbdintRequest>>();
    m_credentials.ask = [this](const KbdintQuestions& questions) { return _ask(questions); };
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
}

SSHThread::~SSHThread() {
    stop();
    wait();
    close_connection();  // only a worker that never ran has anything left
    _forget_secret(true);
    _forget_secret(false);
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
}

void SSHThread::_wake() {
    if (m_wake[1] < 0) return;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
}

template <typename T>
T SSHThread::_take(T& member) {
    std::lock_guard<std::mutex> lock(m_members_mutex);
    T taken = std::move(member);
    member = nullptr;
    return taken;
}

std::shared_ptr<SshSession> SSHThread::ssh() const {
    std::lock_guard<std::mutex> lock(m_members_mutex);
    return m_ssh;
}

bool SSHThread::has_channel() const {
    std::lock_guard<std::mutex> lock(m_members_mutex);
    return m_channel != nullptr;
}

bool SSHThread::holds_secrets() const {
    std::lock_guard<std::mutex> lock(m_members_mutex);
    return !m_credentials.secret.isEmpty() || (m_jump && !m_jump->password.isEmpty());
}

void SSHThread::_forget_secret(bool jump) {
    std::lock_guard<std::mutex> lock(m_members_mutex);
    if (!jump)
        wipe(m_credentials.secret);
    else if (m_jump)
        wipe(m_jump->password);
}

void SSHThread::run() {
    g_running.fetch_add(1);
    QString error;
    // A stop during the connect is not reported: the user asked for it.
    if (!_run_session(&error) && m_running.load()) emit error_signal(error);
    _forget_secret(true);
    _forget_secret(false);
    close_connection();
    g_running.fetch_sub(1);
}

bool SSHThread::_connect_jump(QString* error) {
    const auto proxy = std::make_shared<ProxyManager>(m_known_hosts_path);
    connect(proxy.get(), &ProxyManager::status_changed, this, &SSHThread::proxy_status_signal,
            Qt::DirectConnection);
    connect(proxy.get(), &ProxyManager::host_key_recorded, this, &SSHThread::notice_signal,
            Qt::DirectConnection);
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        m_proxy = proxy;
    }
    // stop() interrupts the proxy once it is a member.
    if (!m_running.load()) proxy->interrupt();
    SshCredentials jump_login;
    jump_login.method = m_jump->auth;
    jump_login.secret = m_jump->password;
    jump_login.key_file = m_jump->key_file;
    // The jump host's questions say that it is the jump host that asks.
    jump_login.ask = [this](KbdintQuestions questions) {
        questions.jump_host = true;
        return _ask(questions);
    };
    const bool connected =
        proxy->connect(m_jump->host, m_jump->port, m_jump->username, jump_login, error);
    // The secret is not needed again: the copy shared with the member goes
    // first, so the member's wipe zeroes it.
    wipe(jump_login.secret);
    _forget_secret(true);
    if (!connected) return false;
    std::shared_ptr<SshChannel> channel = proxy->create_tunnel(m_host, m_port, error);
    if (!channel) return false;
    std::lock_guard<std::mutex> lock(m_members_mutex);
    m_proxy_channel = std::move(channel);
    return true;
}

bool SSHThread::_run_session(QString* error) {
    if (m_jump && !_connect_jump(error)) return false;
    // The forwarding channel stays a member (closed with the session) until
    // the tunnel takes it over.
    bool via_jump = false;
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        via_jump = m_proxy_channel != nullptr;
    }

    SshOptions options;
    options.host = m_host;
    options.port = m_port;
    options.username = m_username;
    options.known_hosts_path = m_known_hosts_path;
    // Through the jump host the socket is the tunnel, already connected; the
    // key exchange, the login and the shell's channel have the same bound as
    // on a direct connection.
    options.timeout_seconds = kConnectTimeoutSeconds;
    const std::shared_ptr<SshSession> session = SshSession::create(options, error);
    if (!session) return false;
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        m_ssh = session;
    }
    // stop() clears the flag before it looks for a session to close.
    if (!m_running.load()) return true;

    if (via_jump) {
        // The forwarding channel carries the connection: the tunnel takes it
        // over, and closes it after the session that runs over it.
        std::shared_ptr<JumpTunnel> tunnel = JumpTunnel::open(_take(m_proxy_channel), error);
        if (!tunnel) return false;
        session->use_socket(tunnel->take_target_fd());
        std::lock_guard<std::mutex> lock(m_members_mutex);
        m_tunnel = std::move(tunnel);
    }

    QString recorded;
    const bool connected = session->connect(error, &recorded);
    if (!recorded.isEmpty()) {
        console_line(recorded);
        emit notice_signal(recorded);
    }
    if (!connected) return false;
    const bool logged_in = session->authenticate(m_credentials, error);
    _forget_secret(false);
    if (!logged_in) return false;
    std::optional<ShellTerminal> terminal;
    int read_size = kReadChunk;
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        terminal = m_terminal;
        read_size = m_read_size;
        // A size asked for before the shell opens is the PTY's own; one asked
        // for while it opens is sent by the loop below.
        if (terminal && m_pending_size) {
            terminal->cols = m_pending_size->width();
            terminal->rows = m_pending_size->height();
            m_pending_size.reset();
        }
    }
    const std::shared_ptr<SshChannel> shell = SshChannel::open_shell(session, error, terminal);
    if (!shell) return false;
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        m_channel = shell;
    }

    Utf8Stream decoder(terminal ? Utf8Stream::Invalid::Replace : Utf8Stream::Invalid::Drop);
    QByteArray buffer(read_size, Qt::Uninitialized);
    QElapsedTimer keepalive_clock;
    keepalive_clock.start();
    while (m_running.load()) {
        std::shared_ptr<SshChannel> channel;
        {
            std::lock_guard<std::mutex> lock(m_members_mutex);
            channel = m_channel;
        }
        if (!channel) return true;  // closed by a stop
        _flush_writes(channel);
        _send_resize(channel);
        // Looked at about once a second, not on every read of a flood.
        const int interval_ms = g_keepalive_interval_ms.load();
        const int keepalive_step_ms = std::max(1, std::min(1000, interval_ms / 4));
        if (keepalive_clock.elapsed() >= keepalive_step_ms) {
            keepalive_clock.restart();
            if (!session->keep_alive(interval_ms, g_keepalive_limit_ms.load())) {
                *error = QStringLiteral("服务器没有响应");
                return false;
            }
        }
        // The view is behind: the shell is left unread (the server is held
        // back by the channel's window) while writes, resizes, keepalives and
        // stop() are still served; the view's progress wakes the loop.
        const qint64 unshown = m_hold_back.load() ? m_unshown.load() : 0;
        // Every write, resize, stop and the view's progress wake the wait
        // (the wake pipe), so an idle session sleeps until the next keepalive
        // look: ten idle sessions wake ten times a second between them.
        const int until_keepalive_ms =
            std::max<int>(1, keepalive_step_ms - static_cast<int>(keepalive_clock.elapsed()));
        if (unshown >= kMaxUnshown) {
            _wait(session, false, until_keepalive_ms);
            continue;
        }
        // The server does not take what we write (its window stays closed):
        // its output is left unread too, so a server that keeps asking
        // questions cannot pile up our answers. Its window adjustment wakes
        // the wait and the next write takes it in.
        if (m_pending_bytes.load() >= kMaxPendingWrites) {
            _wait(session, true, until_keepalive_ms);
            continue;
        }
        // A window wider than libssh's own only while the view keeps up, so a
        // flood it cannot keep up with leaves little in flight behind a Ctrl+C.
        const int n = channel->read_ready(buffer.data(), read_size, unshown < kMaxUnshown / 4);
        if (n > 0) {
            const QString text = decoder.decode(QByteArray(buffer.constData(), n));
            if (!text.isEmpty()) {
                m_unshown.fetch_add(text.size());
                emit output_signal(text);
            }
            continue;
        }
        if (n < 0) {
            if (!m_running.load()) return true;
            // The server hung up (with its reason), or only the shell ended.
            QString reason;
            if (_connection_lost(session, &reason)) {
                *error = reason;
                return false;
            }
            emit session_ended_signal();
            return true;
        }
        // Nothing to read: wait for the server, a queued write or stop().
        _wait(session, true, until_keepalive_ms);
    }
    return true;
}

void SSHThread::_wait(const std::shared_ptr<SshSession>& session, bool with_server,
                      int timeout_ms) {
    pollfd wake{m_wake[0], POLLIN, 0};
    session->wait_with(&wake, m_wake[0] >= 0 ? 1 : 0, with_server, timeout_ms);
    if (wake.revents != 0) {
        char scratch[64];
        while (::read(m_wake[0], scratch, sizeof scratch) > 0) {
        }
    }
}

void SSHThread::output_consumed(qint64 units) {
    if (units <= 0) return;
    qint64 before = m_unshown.load();
    qint64 after = 0;
    do {
        after = std::max<qint64>(0, before - units);
    } while (!m_unshown.compare_exchange_weak(before, after));
    if (before >= kMaxUnshown && after < kMaxUnshown) _wake();
}

std::optional<QStringList> SSHThread::_ask(const KbdintQuestions& questions) {
    if (!isSignalConnected(QMetaMethod::fromSignal(&SSHThread::kbdint_signal))) return std::nullopt;
    const auto request = std::make_shared<KbdintRequest>(questions);
    emit kbdint_signal(request);
    // The user may take a while; stop() ends the wait within one step.
    while (!request->wait_answered(kIdleWaitMs)) {
        if (!m_running.load()) return std::nullopt;
    }
    return request->answers();
}

bool SSHThread::_connection_lost(const std::shared_ptr<SshSession>& session, QString* reason) {
    // A server that hangs up closes the channel first and says goodbye in the
    // next packet, which may still be on its way: it gets a moment to arrive.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const bool lost = session->locked([&](ssh_session s) {
            if (session->lost_locked(reason)) return true;
            // libssh reads the socket only on behalf of a call that waits for
            // something: a keepalive's answer is such a thing, and a server
            // still there gives it.
            ssh_set_blocking(s, 0);
            ssh_send_keepalive(s);
            ssh_set_blocking(s, 1);
            return session->lost_locked(reason);
        });
        if (lost) return true;
        if (clock.elapsed() >= kGoodbyeWaitMs || !m_running.load()) return false;
        session->wait_readable(20);
    }
}

void SSHThread::_flush_writes(const std::shared_ptr<SshChannel>& channel) {
    for (;;) {
        if (m_written >= m_writing.size()) {
            m_writing.clear();
            m_written = 0;
            // The next pieces, as one write of about kWriteBatch: a typed key
            // is a piece of its own. Pieces are moved, never the whole queue
            // copied, so the lock is held briefly however much waits.
            std::lock_guard<std::mutex> lock(m_members_mutex);
            if (m_pending_writes.empty()) return;
            m_writing = std::move(m_pending_writes.front());
            m_pending_writes.pop_front();
            while (!m_pending_writes.empty() &&
                   m_writing.size() + m_pending_writes.front().size() <= kWriteBatch) {
                m_writing.append(m_pending_writes.front());
                m_pending_writes.pop_front();
            }
        }
        QString error;
        const int n = channel->write_some(m_writing.constData() + m_written,
                                          m_writing.size() - m_written, &error);
        if (n < 0) {
            console_line(QStringLiteral("发送命令失败: %1").arg(error));
            // What was queued is dropped with the failed write.
            std::lock_guard<std::mutex> lock(m_members_mutex);
            m_pending_writes.clear();
            m_writing.clear();
            m_written = 0;
            m_pending_bytes.store(0);
            return;
        }
        if (n == 0) return;  // the channel's window is full: the rest waits
        m_written += n;
        m_pending_bytes.fetch_sub(n);
    }
}

void SSHThread::_send_resize(const std::shared_ptr<SshChannel>& channel) {
    std::optional<QSize> size;
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        size = std::exchange(m_pending_size, std::nullopt);
    }
    if (!size) return;
    QString error;
    if (!channel->change_pty_size(size->width(), size->height(), &error))
        console_line(QStringLiteral("调整终端大小失败: %1").arg(error));
}

void SSHThread::set_terminal(const QString& type, int cols, int rows) {
    const bool sized = cols >= 1 && rows >= 1;
    std::lock_guard<std::mutex> lock(m_members_mutex);
    m_terminal = ShellTerminal{type, sized ? cols : 80, sized ? rows : 24};
    m_read_size = kTerminalReadChunk;
}

void SSHThread::resize_terminal(int cols, int rows) {
    if (cols < 1 || rows < 1) return;
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        if (!m_terminal) return;
        m_pending_size = QSize(cols, rows);
    }
    _wake();
}

bool SSHThread::_queue(const QByteArray& bytes, bool answer) {
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        if (answer && m_pending_bytes.load() >= kMaxPendingWrites) return false;
        m_pending_writes.push_back(bytes);
        m_pending_bytes.fetch_add(bytes.size());
    }
    _wake();
    return true;
}

void SSHThread::send_command(const QString& command) {
    if (!has_channel()) return;
    _queue((command + QLatin1Char('\n')).toUtf8(), false);
}

bool SSHThread::write_shell(const QByteArray& bytes, QString* error) {
    if (!has_channel()) {
        *error = QStringLiteral("Shell通道未打开");
        return false;
    }
    _queue(bytes, false);
    return true;
}

bool SSHThread::write_answer(const QByteArray& bytes) {
    return has_channel() && _queue(bytes, true);
}

void SSHThread::stop() {
    m_running.store(false);
    if (const std::shared_ptr<SshSession> session = ssh()) session->interrupt();
    // The worker's own jump host goes too; one shared with others is left be
    // (its tunnel's pump never blocks, so it cannot hold the stop up).
    std::shared_ptr<ProxyManager> proxy;
    {
        std::lock_guard<std::mutex> lock(m_members_mutex);
        proxy = m_proxy;
    }
    if (proxy) proxy->interrupt();
    _wake();
}

void SSHThread::close_connection() {
    // Every member is closed even when an earlier one fails, so none is left
    // open; the first error is printed.
    QString first_error;
    if (const std::shared_ptr<SshChannel> channel = _take(m_channel)) {
        QString error;
        if (!channel->close(&error) && first_error.isEmpty()) first_error = error;
    }
    if (const std::shared_ptr<SshSession> session = _take(m_ssh)) session->close();
    // The worker's own tunnel goes after the session that runs over it.
    _take(m_tunnel).reset();
    if (const std::shared_ptr<SshChannel> proxy = _take(m_proxy_channel))
        proxy->close_after_eof(kProxyCloseWaitMs);
    // Last, the worker's own jump host.
    if (const std::shared_ptr<ProxyManager> proxy = _take(m_proxy)) {
        proxy->disconnect(this);
        proxy->close();
    }
    if (!first_error.isEmpty())
        console_line(QStringLiteral("关闭SSH连接时出错: %1").arg(first_error));
}

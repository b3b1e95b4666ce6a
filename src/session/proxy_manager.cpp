/*
 * Keeps one current jump-host session and opens forwarding channels through it. Both connect()
 * overloads end in _connect(), which creates the session, publishes it in m_proxy_client under the
 * mutex so that interrupt() can reach it, then connects and authenticates with the mutex released.
 * m_is_connected is set once both succeed, and session() requires it before handing the client to
 * create_tunnel(). Network waits must stay outside the lock, because interrupt() takes it to break
 * them off.
 */
#include "session/proxy_manager.h"

#include <sys/socket.h>

#include "common/console.h"

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr int kTunnelTimeoutMs = 10000;

}  // namespace

ProxyManager::ProxyManager(const QString& known_hosts_path, QObject* parent)
    : QObject(parent), m_known_hosts_path(known_hosts_path) {}

ProxyManager::~ProxyManager() = default;

bool ProxyManager::connect(const QString& ip, int port, const QString& username,
                           const QString& password, QString* error,
                           const std::atomic<bool>* cancel) {
    SshCredentials credentials;
    // For a password login only the secret is set; the other fields keep their defaults.
    credentials.secret = password;
    return connect(ip, port, username, credentials, error, cancel);
}

bool ProxyManager::connect(const QString& ip, int port, const QString& username,
                           const SshCredentials& credentials, QString* error,
                           const std::atomic<bool>* cancel) {
    if (_connect(ip, port, username, credentials, cancel, error)) {
        emit status_changed(QStringLiteral("已连接到代理服务器"));
        return true;
    }
    emit status_changed(QStringLiteral("代理连接失败: %1").arg(*error));
    return false;
}

bool ProxyManager::_connect(const QString& ip, int port, const QString& username,
                            const SshCredentials& credentials, const std::atomic<bool>* cancel,
                            QString* error) {
    SshOptions options;
    options.host = ip;
    options.port = port;
    options.username = username;
    options.known_hosts_path = m_known_hosts_path;
    options.timeout_seconds = kConnectTimeoutSeconds;
    // Only an IPv4 address is taken; the look-up runs on its own thread and is
    // given up on with the rest of the attempt.
    options.address_family = AF_INET;
    options.unresolved_error = QStringLiteral("无法解析代理服务器地址，请检查IP是否正确");
    options.cancel = cancel;
    if (ip.isEmpty()) {
        *error = options.unresolved_error;
        return false;
    }
    const std::shared_ptr<SshSession> session = SshSession::create(options, error);
    if (!session) return false;
    // Reachable by interrupt() while it connects.
    std::shared_ptr<SshSession> previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Holding the old pointer keeps that session alive through the attempt, so that a failure
        // can put it back.
        previous = m_proxy_client;
        m_proxy_client = session;
        // An interrupt() that came before this session was published could not reach it, so it is
        // passed on now. Checking under the same mutex leaves no gap between the two.
        if (m_interrupted) session->interrupt();
    }
    QString recorded;
    const bool connected = session->connect(error, &recorded);
    // Reported before the result is looked at, since a key may have been recorded even though the
    // login then fails.
    if (!recorded.isEmpty()) {
        console_line(recorded);
        emit host_key_recorded(recorded);
    }
    if (!connected || !session->authenticate(credentials, error)) {
        // A failed attempt leaves the earlier connection in place.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Restores only while the slot still holds this attempt's session; close() may have
        // emptied it in the meantime, and that must stand.
        if (m_proxy_client == session) m_proxy_client = previous;
        return false;
    }
    // The connection this one replaces lives on in the channels and tunnels of
    // sessions still using it and is closed when the last of them lets go.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_is_connected = true;
    return true;
}

std::shared_ptr<SshSession> ProxyManager::session() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_is_connected ? m_proxy_client : nullptr;
}

void ProxyManager::interrupt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    if (m_proxy_client) m_proxy_client->interrupt();
}

std::shared_ptr<SshChannel> ProxyManager::create_tunnel(const QString& host, int port,
                                                        QString* error) {
    std::shared_ptr<SshChannel> channel;
    const std::shared_ptr<SshSession> client = session();
    if (!client) {
        *error = QStringLiteral("代理连接失败");
    } else {
        channel = SshChannel::open_forward(client, host, port, kTunnelTimeoutMs, nullptr,
                                           QStringLiteral("无法创建通道"), error);
    }
    if (!channel) emit status_changed(QStringLiteral("创建通道失败: %1").arg(*error));
    return channel;
}

void ProxyManager::close() {
    std::shared_ptr<SshSession> client;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock but closed after its release, so that closing does not keep
        // interrupt() or session() waiting.
        client = std::move(m_proxy_client);
        m_proxy_client.reset();
        m_is_connected = false;
    }
    if (!client) return;
    client->close();
    emit status_changed(QStringLiteral("代理连接已关闭"));
}

#include "session/proxy_manager.h"

#include <netdb.h>
#include <sys/socket.h>

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr int kTunnelTimeoutMs = 10000;

// Whether host is an IPv4 address or a name that has one.
bool _resolves_to_ipv4(const QString& host) {
    if (host.isEmpty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    return rc == 0;
}

}  // namespace

ProxyManager::ProxyManager(const QString& known_hosts_path, QObject* parent)
    : QObject(parent), m_known_hosts_path(known_hosts_path) {}

ProxyManager::~ProxyManager() = default;

bool ProxyManager::connect(const QString& ip, int port, const QString& username,
                           const QString& password, QString* error) {
    if (_connect(ip, port, username, password, error)) return true;
    emit status_changed(QStringLiteral("代理连接失败: %1").arg(*error));
    return false;
}

bool ProxyManager::_connect(const QString& ip, int port, const QString& username,
                            const QString& password, QString* error) {
    // The address found is only a check: libssh connects to ip as given.
    if (!_resolves_to_ipv4(ip)) {
        *error = QStringLiteral("无法解析代理服务器地址，请检查IP是否正确");
        return false;
    }
    SshOptions options;
    options.host = ip;
    options.port = port;
    options.username = username;
    options.known_hosts_path = m_known_hosts_path;
    options.timeout_seconds = kConnectTimeoutSeconds;
    const std::shared_ptr<SshSession> session = SshSession::create(options, error);
    if (!session || !session->connect(error) || !session->authenticate_password(password, error))
        return false;

    // The connection this one replaces lives on in the channels and tunnels of
    // sessions still using it and is closed when the last of them lets go.
    m_proxy_client = session;
    m_is_connected = true;
    emit status_changed(QStringLiteral("已连接到代理服务器"));
    return true;
}

std::shared_ptr<SshChannel> ProxyManager::create_tunnel(const QString& host, int port,
                                                        QString* error) {
    std::shared_ptr<SshChannel> channel;
    if (!m_proxy_client) {
        *error = QStringLiteral("代理连接失败");
    } else {
        channel = SshChannel::open_forward(m_proxy_client, host, port, kTunnelTimeoutMs, nullptr,
                                           QStringLiteral("无法创建通道"), error);
    }
    if (!channel) emit status_changed(QStringLiteral("创建通道失败: %1").arg(*error));
    return channel;
}

void ProxyManager::close() {
    if (!m_proxy_client) return;
    m_proxy_client->close();
    m_proxy_client.reset();
    m_is_connected = false;
    emit status_changed(QStringLiteral("代理连接已关闭"));
}

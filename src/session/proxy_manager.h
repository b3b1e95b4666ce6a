#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

#include "session/ssh_session.h"

// Where the jump host is and who logs in on it.
struct JumpHost {
    QString host;
    int port = 22;
    QString username;
    QString password;  // for a key login: the key's passphrase
    AuthMethod auth = AuthMethod::password;
    QString key_file{};
};

// The connection to the jump host ("SSH隧道") and the forwarding channels
// opened through it. The calls wait on the network, so they run off the
// window thread (the session worker, or a test's work thread), each step
// bounded by 10 seconds; interrupt() from any thread ends them at once.
class ProxyManager : public QObject {
    Q_OBJECT

public:
    explicit ProxyManager(const QString& known_hosts_path, QObject* parent = nullptr);
    ~ProxyManager() override;

    // Connects to the jump host and logs in as the credentials say (no agent
    // or key file unless they name one). The host must have an IPv4 address.
    // A connection that a later connect replaces is closed once no session
    // uses it any more. cancel (if given) ends the attempt when set.
    bool connect(const QString& ip, int port, const QString& username,
                 const SshCredentials& credentials, QString* error,
                 const std::atomic<bool>* cancel = nullptr);
    // The same with a password.
    bool connect(const QString& ip, int port, const QString& username, const QString& password,
                 QString* error, const std::atomic<bool>* cancel = nullptr);
    // An open direct-tcpip channel to host:port through the jump host, owned by
    // the caller (the session worker).
    std::shared_ptr<SshChannel> create_tunnel(const QString& host, int port, QString* error);
    // Closes the jump-host connection; does nothing without one.
    void close();
    bool is_connected() const { return m_is_connected; }
    // The connected jump session, or null.
    std::shared_ptr<SshSession> session() const;
    // From any thread: breaks off what the connection is waiting for, now and
    // for every later call (the object is done with).
    void interrupt();

signals:
    void status_changed(const QString& status);
    // The jump host was seen for the first time and its key recorded: "[系统]
    // 首次连接 {host}:{port}，已记录主机密钥 {type} SHA256:{fingerprint}" (also
    // printed on the console).
    void host_key_recorded(const QString& line);

private:
    bool _connect(const QString& ip, int port, const QString& username,
                  const SshCredentials& credentials, const std::atomic<bool>* cancel,
                  QString* error);

    QString m_known_hosts_path;
    mutable std::mutex m_mutex;  // m_proxy_client and m_interrupted, for interrupt()
    std::shared_ptr<SshSession> m_proxy_client;
    bool m_interrupted = false;
    bool m_is_connected = false;
};

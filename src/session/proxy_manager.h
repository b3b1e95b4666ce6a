#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "session/ssh_session.h"

// The connection to the jump host ("SSH隧道") and the forwarding channels
// opened through it. All calls run on the GUI thread and block it while they
// work (the connect is bounded by 10 seconds).
class ProxyManager : public QObject {
    Q_OBJECT

public:
    explicit ProxyManager(const QString& known_hosts_path, QObject* parent = nullptr);
    ~ProxyManager() override;

    // Connects to the jump host with the password only. A connection that a
    // later connect replaces is closed once no session uses it any more.
    bool connect(const QString& ip, int port, const QString& username, const QString& password,
                 QString* error);
    // An open direct-tcpip channel to host:port through the jump host, owned by
    // the caller (the session worker).
    std::shared_ptr<SshChannel> create_tunnel(const QString& host, int port, QString* error);
    // Closes the jump-host connection; does nothing without one.
    void close();
    bool is_connected() const { return m_is_connected; }

signals:
    void status_changed(const QString& status);

private:
    bool _connect(const QString& ip, int port, const QString& username, const QString& password,
                  QString* error);

    QString m_known_hosts_path;
    std::shared_ptr<SshSession> m_proxy_client;
    bool m_is_connected = false;
};

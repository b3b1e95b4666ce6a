#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's vsftpd on 127.0.0.1 from a private configuration, requiring
// explicit TLS for the login and every transfer, with a certificate for
// IP:127.0.0.1 from a CA made for the run and a throwaway local user (created
// with useradd, removed with its home when the server stops). Making the user
// needs root: unavailable() says why the server cannot run here.
class VsftpdTestServer {
public:
    VsftpdTestServer() = default;
    ~VsftpdTestServer();
    Q_DISABLE_COPY(VsftpdTestServer)

    // Empty when the server can run here, else the reason it cannot.
    static QString unavailable();

    bool start(QString* error);
    void stop();

    int port() const { return m_port; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }
    // The user's login directory, where uploads land.
    QString root() const { return m_home; }
    // The CA that signed the server's certificate.
    QString ca_file() const { return m_dir.filePath(QStringLiteral("ca.pem")); }

private:
    bool make_certificate(QString* error);
    bool make_user(QString* error);
    void remove_user();

    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_user;
    QString m_password;
    QString m_home;
};

#pragma once

#include <QString>
#include <memory>

class CurlEasy;

// One FTP session for backup and restore, in the steps the user's server sees:
// connect and log in, transfer in binary mode, quit. Files are named relative to
// the login directory ("STOR name", "RETR name", no CWD). Errors are libcurl's
// own text. No time-out of our own: libcurl's connect time-out (which covers the
// login) applies.
class FtpClient {
public:
    FtpClient(const QString& host, int port, const QString& username, const QString& password);
    ~FtpClient();
    Q_DISABLE_COPY(FtpClient)

    // Connects and logs in; the transfers below reuse this connection.
    bool login(QString* error);
    // Uploads local_path as remote_name.
    bool store(const QString& local_path, const QString& remote_name, QString* error);
    // Downloads remote_name into local_path (created readable by its owner only).
    bool retrieve(const QString& remote_name, const QString& local_path, QString* error);
    // Sends QUIT and closes the connection.
    void quit();

private:
    bool prepare(const QString& remote_name, QString* error);

    QString m_host;
    int m_port;
    QString m_username;
    QString m_password;
    std::unique_ptr<CurlEasy> m_curl;
};

#pragma once

#include <curl/curl.h>

#include <QString>
#include <QtGlobal>
#include <memory>

class CurlEasy;
class TransferProgress;

// How an FTP session is protected. With tls, explicit TLS (AUTH TLS) is required
// for the login and every transfer, with full certificate and host-name
// verification against the system's CAs or ca_file; a server that offers no
// TLS is refused before the password is sent.
struct FtpSecurity {
    bool tls = false;
    QString ca_file;
};

// One FTP session for backup and restore, in the steps the user's server sees:
// connect and log in, transfer in binary mode, quit. Files are named relative to
// the login directory ("STOR name", "RETR name", no CWD). Errors are libcurl's
// own text, apart from a refused TLS. No time-out of our own: libcurl's connect
// time-out (which covers the login) applies.
class FtpClient {
public:
    FtpClient(const QString& host, int port, const QString& username, const QString& password,
              const FtpSecurity& security = FtpSecurity());
    ~FtpClient();
    Q_DISABLE_COPY(FtpClient)

    // Connects and logs in; the transfers below reuse this connection.
    bool login(QString* error);
    // Uploads local_path under a temporary name next to remote_name
    // ("remote_name.part") and renames it to remote_name (RNFR/RNTO) only once
    // the upload is complete, so a broken transfer leaves the old file intact.
    bool store(const QString& local_path, const QString& remote_name, QString* error);
    // Downloads remote_name into local_path (created readable by its owner only).
    bool retrieve(const QString& remote_name, const QString& local_path, QString* error);
    // Sends QUIT and closes the connection.
    void quit();
    // Bytes moved go to progress, and a cancel it carries ends the current
    // transfer ("已取消"). Set before login().
    void set_progress(TransferProgress* progress) { m_progress = progress; }

private:
    bool prepare(const QString& remote_name, QString* error);
    bool perform(QString* error);
    static int report_progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t,
                               curl_off_t uploaded);

    QString m_host;
    int m_port;
    QString m_username;
    QString m_password;
    FtpSecurity m_security;
    std::unique_ptr<CurlEasy> m_curl;
    TransferProgress* m_progress = nullptr;
    qint64 m_bytes_before = 0;  // moved by earlier transfers of this session
};

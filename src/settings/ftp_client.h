#pragma once

#include <curl/curl.h>

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>
#include <atomic>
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

// Every wait of an FTP session is bounded; the whole transfer is not, so a
// slow but living server is never cut off.
struct FtpTimeouts {
    // The TCP connect, TLS and the login (libcurl's connect time-out covers it).
    int connect_ms = 30000;
    // Each wait for the server's answer to a command (whole seconds).
    int response_ms = 60000;
    // A transfer under way during which no byte moves.
    int idle_ms = 60000;
};

// One FTP session for backup and restore, in the steps the user's server sees:
// connect and log in, transfer in binary mode, quit. Files are named relative to
// the login directory ("STOR name", "RETR name", no CWD). Errors are libcurl's
// own text, apart from a refused TLS, a cancel, a time-out and an oversized
// download, which get texts of our own. The time-outs (FtpTimeouts) apply to
// the login and every transfer.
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
    // Downloads remote_name into local_path (created readable by its owner
    // only). With max_bytes, a file the server announces as larger is not
    // fetched, and a download stops as soon as more than max_bytes arrived.
    bool retrieve(const QString& remote_name, const QString& local_path, QString* error,
                  qint64 max_bytes = -1);
    // Sends QUIT and closes the connection.
    void quit();
    // Bytes moved go to progress, and a cancel it carries ends the current
    // transfer ("已取消"). Set before login().
    void set_progress(TransferProgress* progress) { m_progress = progress; }
    // Set from another thread, the flag ends the current step within about a
    // second ("已取消"). It must outlive this client.
    void set_cancel_flag(const std::atomic<bool>* cancel) { m_cancel = cancel; }
    // Set before login().
    void set_timeouts(const FtpTimeouts& timeouts) { m_timeouts = timeouts; }

private:
    bool prepare(const QString& remote_name, QString* error);
    bool perform(QString* error);
    static int report_progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t,
                               curl_off_t uploaded);
    bool _cancel_requested() const;

    QString m_host;
    int m_port;
    QString m_username;
    QString m_password;
    FtpSecurity m_security;
    std::unique_ptr<CurlEasy> m_curl;
    TransferProgress* m_progress = nullptr;
    const std::atomic<bool>* m_cancel = nullptr;
    FtpTimeouts m_timeouts;
    qint64 m_bytes_before = 0;  // moved by earlier transfers of this session
    // The step under way: bytes moved at the last look, and since when none moved.
    qint64 m_moved = -1;
    QElapsedTimer m_since_moved;
    bool m_cancelled = false;
    bool m_idle_expired = false;
    bool m_too_large = false;
    qint64 m_max_bytes = -1;
};

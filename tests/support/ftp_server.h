#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A pyftpdlib FTP server on 127.0.0.1 with one user rooted in a temporary
// folder, for the length of one test program (at most lifetime_seconds).
// Every command it receives is logged; the PASS argument is hidden.
class FtpTestServer {
public:
    FtpTestServer() = default;
    ~FtpTestServer();
    Q_DISABLE_COPY(FtpTestServer)

    // Starts the server; false with *error when it does not come up. With
    // abort_upload_after, every upload is cut off (data and control connection
    // dropped) once that many bytes have arrived. With hide_size, SIZE is
    // refused, so a client learns a file's size only by receiving it.
    bool start(const QString& user, const QString& password, QString* error,
               int lifetime_seconds = 120, qint64 abort_upload_after = 0, bool hide_size = false);
    void stop();

    int port() const { return m_port; }
    // The user's login directory.
    QString root() const;
    // The commands received so far, one per line ("STOR servers_backup.json").
    QStringList commands() const;
    void clear_commands();
    // Bytes each finished download sent, in order (known once its data
    // connection has closed).
    QList<qint64> bytes_sent() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

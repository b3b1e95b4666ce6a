#pragma once

#include <libssh/libssh.h>

#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <memory>
#include <vector>

#include "session/channel_window.h"
#include "session/sftp/sftp_client.h"
#include "session/ssh_session.h"

// The only glue between an "sftp" subsystem channel and an SftpClient. One
// thread uses a link at a time; its waits belong on a transfer thread, never
// the window's (abandon() and the destructor never wait). Every libssh call
// takes the session's lock for that call alone and never blocks; the waits
// for the server happen with the lock released (SshSession::wait_readable),
// at most kWaitMs at a time, so the user's cancel (looked at every turn), an
// interrupted session and the client's reply deadline end any wait within
// moments. Once anything fails the link is broken for good; after a cancel
// only a bounded await (a clean-up) still runs. Either way its owner then
// abandons the channel: closed without waiting for the server, never used
// again. If the session is closed first, libssh frees the channel with it
// and the link never touches it again.
class SftpLink {
public:
    // Longest wait with the lock released. The session worker may take our
    // reply off the socket just before we wait, which then lasts its full
    // length: at 5 ms a tree of small files took half as long again.
    static constexpr int kWaitMs = 1;
    // Opening the channel and the version exchange.
    static constexpr qint64 kOpenLimitMs = 10000;

    // cancel (if given) is the user's request to stop.
    SftpLink(std::shared_ptr<SshSession> session, const std::atomic<bool>* cancel);
    ~SftpLink();
    Q_DISABLE_COPY(SftpLink)

    // Opens the channel, starts the subsystem and exchanges versions.
    bool open(QString* error);

    // The user's request to stop for the next piece of work on this link.
    void set_cancel(const std::atomic<bool>* cancel) { m_cancel = cancel; }

    SftpClient& client() { return *m_client; }
    const std::shared_ptr<SshSession>& session() const { return m_session; }
    qint64 now_ms() const { return m_clock.elapsed(); }
    bool broken() const { return m_broken; }
    bool cancelled() const { return m_cancelled; }
    // The reason the link broke.
    QString error() const { return m_error; }

    // Queues a request (see SftpClient::send); 0 when it cannot be taken.
    uint32_t send(uint8_t type, const QByteArray& body, bool keep_reply = true);
    // One turn: hands libssh what the channel's window takes, feeds the
    // client what has arrived, checks the deadline, the cancel and the
    // session. Waits up to kWaitMs first when wait is set and nothing moved.
    // False (error set) once broken.
    bool turn(bool wait, QString* error);
    // Turns until the reply to id has come. With bound_ms >= 0 it gives up
    // after that long (error "服务器没有响应", the link broken), and a
    // cancel does not end it: for the clean-up after a cancel.
    bool await(uint32_t id, SftpCodec::Reply* reply, QString* error, qint64 bound_ms = -1);
    // Closes the channel without waiting; the link is broken from here on.
    void abandon();

private:
    bool _open_channel(QString* error);
    bool _break(const QString& error, QString* out);

    std::shared_ptr<SshSession> m_session;
    const std::atomic<bool>* m_cancel;
    std::unique_ptr<SftpClient> m_client;
    QElapsedTimer m_clock;
    ssh_channel m_channel = nullptr;
    int m_fd = -1;
    bool m_output_pending = false;
    bool m_broken = false;
    bool m_cancelled = false;
    bool m_ignore_cancel = false;  // inside a bounded await (a clean-up)
    QString m_error;
    ChannelWindow m_window;
    std::vector<char> m_buffer = std::vector<char>(64 * 1024);
};

#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>

#include "session/ssh_session.h"

class JumpTunnel;

// The worker that owns one SSH connection to one server: it logs in with a
// password, opens an interactive shell and hands everything the shell prints
// to the GUI thread.
//
// Data flow: socket -> run() on this thread (reads of at most 1024 bytes,
// decoded as UTF-8) -> output_signal, delivered queued to the GUI thread ->
// output filter -> terminal view. Commands go the other way from the GUI
// thread: command box -> send_command() -> shell channel (the catalogue panel
// writes with write_shell()). File transfers open SFTP sessions on ssh().
//
// Locking: the members ssh, channel, tunnel and proxy channel are read and
// emptied under a small member lock, which is never held during a libssh call;
// every libssh call on the session (from this thread, from the GUI thread's
// writes and SFTP, and from stop()) runs under the session's own lock, taken
// by the session layer. The reading loop waits for the socket with that lock
// released, so writes and SFTP get their turn, and output is never more than
// about 100 ms late. stop() first shuts the socket down (no lock needed), which
// breaks any call a silent server has left stuck, then closes everything.
class SSHThread : public QThread {
    Q_OBJECT

public:
    // proxy_channel: an open channel through the jump host (ProxyManager::
    // create_tunnel), or null for a direct connection. Its jump session carries
    // the worker's own tunnel; the channel itself carries no data and is closed
    // with the session. known_hosts_path: the known-hosts store.
    SSHThread(const QString& host, int port, const QString& username, const QString& password,
              std::shared_ptr<SshChannel> proxy_channel, const QString& known_hosts_path,
              QObject* parent = nullptr);
    // Stops the worker and waits for it.
    ~SSHThread() override;

    // Writes command and "\n" to the shell. Does nothing before the shell is open.
    void send_command(const QString& command);
    // Writes bytes to the shell as they are; false (with the reason) if there
    // is no shell or the write failed.
    bool write_shell(const QByteArray& bytes, QString* error);

    // Ends the worker promptly in every state, then closes everything.
    void stop();
    // Closes the shell channel, the SSH connection (with the worker's own jump
    // tunnel) and the jump-host channel, each once. Safe to call from both
    // threads at the same time.
    void close_connection();

    // True until stop() is called.
    bool is_running_flag() const { return m_running.load(); }
    // The SSH session for SFTP, or null before the worker has created it and
    // after closing. Use it through the session layer (its lock).
    std::shared_ptr<SshSession> ssh() const;
    // Whether the shell channel is open.
    bool has_channel() const;

signals:
    void output_signal(const QString& text);
    void error_signal(const QString& text);

protected:
    void run() override;

private:
    bool _run_session(QString* error);
    template <typename T>
    T _take(T& member);

    const QString m_host;
    const int m_port;
    const QString m_username;
    const QString m_password;
    const QString m_known_hosts_path;

    mutable std::mutex m_members_mutex;
    std::shared_ptr<SshChannel> m_proxy_channel;
    std::shared_ptr<SshSession> m_ssh;
    std::shared_ptr<SshChannel> m_channel;
    std::shared_ptr<JumpTunnel> m_tunnel;

    std::atomic<bool> m_running{true};
};

#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QThread>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "session/kbdint_request.h"
#include "session/proxy_manager.h"
#include "session/ssh_session.h"

class JumpTunnel;

// The worker that owns one SSH connection to one server: it logs in (password,
// key file or agent), opens an interactive shell and hands everything the
// shell prints to the GUI thread.
//
// Data flow: socket -> run() on this thread (reads of at most 1024 bytes,
// decoded as UTF-8) -> output_signal, delivered queued to the GUI thread ->
// output filter -> terminal view. With hold_back_output(), the view reports
// each piece it has shown or dropped (output_consumed()); while it holds
// kMaxUnshown or more of output not yet shown, this thread does not read the
// shell, so libssh's buffer and then the channel's window fill and the server
// waits: a flood faster than the screen costs bounded memory, and what the
// user types (Ctrl+C) is answered after at most that backlog. Commands go the
// other way: the GUI thread queues them (send_command(), write_shell() for the
// catalogue panel and the terminal view's keys, write_answer() for its answers
// to the server's queries) and this thread writes them to the shell channel
// between reads, also while it is not reading. A server that never reads lets
// the channel's window close and our writes wait here: while kMaxPendingWrites
// or more of them wait, this thread does not read the shell either
// (a server that keeps asking gets no further questions through), and answers
// are dropped; what the user types, pastes or sends is always kept, in order.
// File transfers open an SFTP channel of their own on ssh() (SftpLink) from a
// transfer thread.
//
// With a terminal set (set_terminal(), for the terminal view) the shell's PTY
// has that type and size, reads take up to 16 KiB, bytes that are not UTF-8
// arrive as U+FFFD, and resize_terminal() sizes are sent between reads as
// window-change requests (only the newest one pending). Without it the PTY is
// libssh's default and invalid bytes are dropped.
//
// With a jump host, the worker makes that connection too (look-up, connect,
// key exchange, login, forwarding channel), so nothing of a connection ever
// waits on the window thread; its status lines leave as proxy_status_signal.
// The target's connection runs over that one forwarding channel, with the same
// 10 s bound on each step (key exchange, login, shell channel) as a direct one.
// A server's keyboard-interactive questions (a one-time code) leave as
// kbdint_signal carrying a KbdintRequest; the window asks the user and answers
// it, while this thread waits for the answer in short steps and gives up on
// stop(). Nobody connected to the signal means nobody can answer.
// When the shell ends (exit, logout, the server closing it) the worker ends
// with session_ended_signal; a server that hangs up ends it with its reason.
// An idle session sends a keepalive now and then and ends with "服务器没有响应"
// when one goes unanswered.
//
// Locking: the members ssh, channel, tunnel, proxy channel, the queue of
// writes, the terminal and its pending size are read and changed under a small
// member lock, which is never held during a libssh call; every libssh call on
// the session runs under the session's own lock, taken by the session layer.
// Nothing the GUI thread calls here takes a session lock or waits for the
// network (resize_terminal() only stores the size and wakes the loop, as the
// writes do); stop() only clears the running flag, shuts the socket down
// (which breaks any call a silent server has left stuck) and wakes the loop;
// this thread then closes everything it owns, so it ends within a few hundred
// milliseconds in every phase.
class SSHThread : public QThread {
    Q_OBJECT

public:
    // proxy_channel: an open channel through the jump host (ProxyManager::
    // create_tunnel), or null for a direct connection. The session runs over
    // that channel (the worker's tunnel takes it over; no other channel is
    // opened) and it is closed with the session. known_hosts_path: the
    // known-hosts store.
    SSHThread(const QString& host, int port, const QString& username, const QString& password,
              std::shared_ptr<SshChannel> proxy_channel, const QString& known_hosts_path,
              QObject* parent = nullptr);
    // Connects through the jump host itself: a connection of its own, closed
    // with the session.
    SSHThread(const QString& host, int port, const QString& username, const QString& password,
              const JumpHost& jump, const QString& known_hosts_path, QObject* parent = nullptr);
    // The same two with any login method (the credentials' asker is not used:
    // questions go out as kbdint_signal).
    SSHThread(const QString& host, int port, const QString& username,
              const SshCredentials& credentials, std::shared_ptr<SshChannel> proxy_channel,
              const QString& known_hosts_path, QObject* parent = nullptr);
    SSHThread(const QString& host, int port, const QString& username,
              const SshCredentials& credentials, const JumpHost& jump,
              const QString& known_hosts_path, QObject* parent = nullptr);
    // Stops the worker and waits for it (it closes its own connection). Never
    // destroy a worker whose thread was terminated: it may hold locks.
    ~SSHThread() override;

    // Queues command and "\n" for the shell. Does nothing before the shell is
    // open. A failed write is printed by the worker.
    void send_command(const QString& command);
    // Queues bytes for the shell as they are; false (with the reason) if there
    // is no shell.
    bool write_shell(const QByteArray& bytes, QString* error);
    // Queues the terminal's answer to a query of the server; dropped (false)
    // while kMaxPendingWrites or more wait to be written, or with no shell.
    bool write_answer(const QByteArray& bytes);
    // Bytes queued for the shell and not yet written.
    static constexpr qint64 kMaxPendingWrites = 64 * 1024;
    qint64 pending_writes() const { return m_pending_bytes.load(); }

    // Before start(): opens the shell with a terminal of this type and size in
    // cells (a size below one cell: 80x24) and switches the worker to the
    // terminal view's reading (see above).
    void set_terminal(const QString& type, int cols, int rows);
    // From any thread at any time, never waits: the terminal's new size, sent
    // to the server as a window-change once the shell is open (a size given
    // before that is the PTY's own). Only the newest pending size is sent.
    // Ignored without set_terminal() and for a size below one cell.
    void resize_terminal(int cols, int rows);

    // Output handed to the view and not yet shown, in UTF-16 units (about
    // 1 MiB as text): at this much the worker stops reading the shell.
    static constexpr qint64 kMaxUnshown = 512 * 1024;
    // Before start(): whoever takes output_signal reports what it has shown
    // (output_consumed()), and the worker stops reading the shell while
    // kMaxUnshown of it waits. Without it the worker reads as fast as the
    // server sends.
    void hold_back_output() { m_hold_back = true; }
    // From any thread, never waits: the view has shown or dropped units of
    // the output it was given (never taking the count below zero: a view also
    // shows lines of the program's own). Below kMaxUnshown again, the worker
    // reads on.
    void output_consumed(qint64 units);
    // Output emitted and not yet reported shown.
    qint64 unshown() const { return m_unshown.load(); }

    // Asks the worker to end: returns at once, never waits for the network.
    void stop();
    // Closes the shell channel, the SSH connection (with the worker's own jump
    // tunnel) and the jump-host channel, each once. Called by the worker as it
    // ends (and by the destructor for a worker that never ran).
    void close_connection();

    // True until stop() is called.
    bool is_running_flag() const { return m_running.load(); }
    // The SSH session for SFTP, or null before the worker has created it and
    // after closing. Use it through the session layer (its lock).
    std::shared_ptr<SshSession> ssh() const;
    // Whether the shell channel is open.
    bool has_channel() const;
    // Whether the worker still holds a password or passphrase (its own or the
    // jump host's). Each is wiped as soon as the login that needs it is over.
    bool holds_secrets() const;

    // Workers whose thread is still running, wherever they are (a worker left
    // to finish on its own included), and a bounded wait for them all to end.
    static int running_count();
    static bool wait_for_all(int timeout_ms);
    // For tests: how long an idle session waits before a keepalive, and how
    // long an unanswered one is given (30 s and 90 s).
    static void set_keepalive_timing(int interval_ms, int limit_ms);

signals:
    void output_signal(const QString& text);
    void error_signal(const QString& text);
    // A line about the jump host ("已连接到代理服务器", "代理连接失败: ...").
    void proxy_status_signal(const QString& status);
    // A line of the program's own for the view, also printed on the console:
    // "[系统] 首次连接 {host}:{port}，已记录主机密钥 {type} SHA256:{fingerprint}"
    // when the server's (or the jump host's) key was recorded on first contact.
    void notice_signal(const QString& text);
    // The shell ended by itself; the worker is ending.
    void session_ended_signal();
    // The server (or the jump host) asks questions: answer the request on the
    // receiving thread; the login waits for it.
    void kbdint_signal(std::shared_ptr<KbdintRequest> request);

protected:
    void run() override;

private:
    SSHThread(const QString& host, int port, const QString& username,
              const SshCredentials& credentials, std::shared_ptr<SshChannel> proxy_channel,
              std::optional<JumpHost> jump, const QString& known_hosts_path, QObject* parent);

private:
    bool _run_session(QString* error);
    // The credentials' asker: sends the questions out and waits for the answer.
    std::optional<QStringList> _ask(const KbdintQuestions& questions);
    // Wipes the worker's copy of the jump host's password or passphrase
    // (jump) or of the server's.
    void _forget_secret(bool jump);
    // Connects to the jump host and opens the forwarding channel the session
    // runs over (m_proxy_channel).
    bool _connect_jump(QString* error);
    // After the shell channel ended: whether the whole connection went, with
    // the server's reason.
    bool _connection_lost(const std::shared_ptr<SshSession>& session, QString* reason);
    // Writes what is queued, as far as the channel takes it now.
    void _flush_writes(const std::shared_ptr<SshChannel>& channel);
    // Sends the newest size resize_terminal() asked for, if any.
    void _send_resize(const std::shared_ptr<SshChannel>& channel);
    // false: an answer dropped because too much waits.
    bool _queue(const QByteArray& bytes, bool answer);
    void _wake();
    // Waits up to timeout_ms for a wake-up (a write, stop(), the view's
    // progress) and, with with_server, for the server's data.
    void _wait(const std::shared_ptr<SshSession>& session, bool with_server, int timeout_ms);
    template <typename T>
    T _take(T& member);

    const QString m_host;
    const int m_port;
    const QString m_username;
    // Read by the worker only; their secrets are wiped under the member lock.
    SshCredentials m_credentials;
    const QString m_known_hosts_path;
    std::optional<JumpHost> m_jump;  // the worker's own jump host

    mutable std::mutex m_members_mutex;
    std::shared_ptr<SshChannel> m_proxy_channel;
    std::shared_ptr<SshSession> m_ssh;
    std::shared_ptr<SshChannel> m_channel;
    std::shared_ptr<JumpTunnel> m_tunnel;
    std::shared_ptr<ProxyManager> m_proxy;  // the worker's own jump host
    // Pieces queued for the shell, oldest first (only this thread takes them).
    std::deque<QByteArray> m_pending_writes;
    std::optional<ShellTerminal> m_terminal;  // set: the terminal view's shell
    std::optional<QSize> m_pending_size;      // asked by resize_terminal(), not yet sent
    int m_read_size;                          // bytes per read of the shell

    // Written to wake the loop (stop, a queued write); read by the loop.
    int m_wake[2] = {-1, -1};

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_hold_back{false};
    std::atomic<qint64> m_unshown{0};
    // Queued and not yet written, m_writing's rest included.
    std::atomic<qint64> m_pending_bytes{0};
    // The worker's own: the pieces it is writing, and how far it got.
    QByteArray m_writing;
    int m_written = 0;
};

#pragma once

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "session/channel_window.h"
#include "session/ssh_credentials.h"

// The program's one layer over libssh. No other file frees a libssh object.
//
// Locking: libssh objects are not thread-safe, so every call on a session and
// its channels runs under that session's one mutex (locked()). No wait on the
// network happens with that mutex held: the name look-up and the TCP connect
// are made without it (tcp_connect.h), and the key exchange, the password
// login (every method: password, keyboard-interactive, key file, agent; see
// ssh_login.cpp), the opening of channels and the reads and writes of the shell and of
// SFTP (session/sftp/sftp_link.h) are driven without blocking, waiting for the
// socket with the mutex released (wait_readable). So the window thread, which
// never takes a session mutex, is never held up by a slow server. A blocking call that a
// silent server leaves stuck is broken from another thread by interrupt(),
// which shuts the socket down without taking the mutex. The one wait made with
// the mutex held is libssh's own talk with the SSH agent (an agent may wait for
// its user's confirmation): interrupt() shuts that connection down too.
// When a session lock and the known-hosts lock are both needed, the session's
// is taken first. A session reached through a jump host never takes its own
// lock while holding the jump session's.
// Never let go of the last reference to a handle inside locked(): freeing it
// takes the lock.

class SshSession;

// Something that lives on a session (a channel).
// The session frees it when it closes, newest first, so it is never freed twice
// and never used after the session is gone: its raw handle is then null.
class SshHandle {
public:
    virtual ~SshHandle() = default;
    std::shared_ptr<SshSession> session() const { return m_session; }

protected:
    explicit SshHandle(std::shared_ptr<SshSession> session) : m_session(std::move(session)) {}
    // Frees the libssh object; the session's lock is held.
    virtual void _release_locked() = 0;
    // Frees the object unless the session did (destructors and close()).
    void _dispose();

    // Whether the session still holds this handle (session lock).
    bool registered_locked() const { return m_registered; }

    std::shared_ptr<SshSession> m_session;

private:
    friend class SshSession;
    bool m_registered = false;
};

struct SshOptions {
    QString host;
    int port = 22;
    QString username;
    QString known_hosts_path;
    // Seconds allowed for the name look-up with the TCP connect, and for each
    // step of the handshake (key exchange, login, opening a channel); 0: no
    // bound. After the login every wait inside a blocking call is bounded by
    // 10 s whatever this says.
    long timeout_seconds = 0;
    // AF_INET: only an IPv4 address of host is tried; a host without one fails
    // with unresolved_error (when given).
    int address_family = AF_UNSPEC;
    QString unresolved_error;
    // Looked at between the short waits of the connect and login: once true,
    // the attempt ends as if interrupted (a "取消" button).
    const std::atomic<bool>* cancel = nullptr;
};

class SshSession : public std::enable_shared_from_this<SshSession> {
public:
    // A session that logs in only as its credentials say: OpenSSH's
    // configuration files are not read, no default key file is tried, the
    // agent only when asked for, host keys are checked against the program's
    // own known-hosts file.
    static std::shared_ptr<SshSession> create(const SshOptions& options, QString* error);
    ~SshSession();
    Q_DISABLE_COPY(SshSession)

    const SshOptions& options() const { return m_options; }

    // Runs fn(ssh_session) under the session's lock; the session argument is
    // null once the session has been closed.
    template <typename Fn>
    auto locked(Fn&& fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn(m_session);
    }
    std::mutex& mutex() { return m_mutex; }
    // With the lock held: libssh's text for the last error (the commonest
    // said in Chinese first, worded_ssh_error()), or the fallback.
    QString error_locked(const QString& fallback = QString()) const;

    // Takes an already connected socket (a jump-host tunnel) instead of
    // connecting to host and port. The session owns fd from here on.
    void use_socket(int fd);
    // Name look-up and TCP connect (unless a socket was given), key exchange,
    // host-key check. The password is sent only after the host key has been
    // accepted. A server seen for the first time has its key recorded, and
    // *recorded (when given) gets the line that says so (KnownHosts::verify);
    // it is left empty otherwise.
    bool connect(QString* error, QString* recorded = nullptr);
    bool authenticate_password(const QString& password, QString* error);
    // Logs in with the credentials' method. A password server that offers only
    // keyboard-interactive gets the password, once, for a single hidden
    // question that asks for it (is_password_prompt); other questions, and the
    // password question asked again, go to credentials.ask, which runs with no
    // lock held.
    // Every exchange with the server is driven without blocking, each bounded
    // by timeout_seconds; the waits for the user end when the session is
    // interrupted. Errors name the method, the file or the server's methods,
    // never the password or passphrase.
    bool authenticate(const SshCredentials& credentials, QString* error);
    // True once the login succeeded.
    bool logged_in() const { return m_logged_in.load(); }

    // Waits, without the lock, until the socket has something to read or
    // timeout_ms has passed. Returns at once once the session is interrupted.
    void wait_readable(int timeout_ms);
    // The same wait together with other descriptors (their revents are filled
    // in); with_session false leaves the session's socket out.
    void wait_with(pollfd* others, int count, bool with_session, int timeout_ms);
    // Without the lock: makes the kernel acknowledge what arrives on the
    // session's TCP socket at once rather than hold the ACK back for up to
    // 40 ms. The setting wears off as soon as we send, so call it after every
    // read. Nothing happens on a socket that is not TCP.
    void acknowledge_promptly();
    // From any thread and without the lock: shuts the socket down so that a
    // call stuck on it returns and later ones fail at once. Also works before
    // the socket exists: it is then shut down as soon as it is made. The
    // connection to the SSH agent, which a login may be waiting on, goes too.
    void interrupt();
    bool interrupted() const {
        return m_interrupted.load() || (m_options.cancel != nullptr && m_options.cancel->load());
    }

    // With the lock: whether the server has gone (it said goodbye, the socket
    // failed or was closed); reason gets libssh's words, which carry the
    // server's own reason when it gave one.
    bool lost_locked(QString* reason) const;
    // Keeps an idle connection alive and notices a dead one: once nothing has
    // come from the server for interval_ms, sends OpenSSH's keepalive request
    // (which every server answers); false once a request has gone unanswered,
    // with nothing else arriving either, for limit_ms.
    bool keep_alive(qint64 interval_ms, qint64 limit_ms);

    // Frees every handle on the session (newest first), says goodbye to the
    // server unless interrupted, and frees the libssh session. Later calls find
    // a null session. Safe to call more than once and from any thread.
    void close();

private:
    friend class SshHandle;
    friend class SshChannel;

    explicit SshSession(const SshOptions& options);
    void _adopt_locked(SshHandle* handle);
    void _forget_locked(SshHandle* handle);
    void _close_locked();
    void _set_guard(int fd);
    // Keeps a duplicate of the agent connection handed to libssh, for
    // interrupt() (the session's lock is held).
    void _set_agent_guard(int fd);
    // Calls step with the session non-blocking until it answers something
    // other than again, waiting for the socket between tries with the lock
    // released; bounded by timeout_seconds. Returns step's last answer (error
    // set unless it is SSH_OK).
    int _drive(const std::function<int(ssh_session)>& step, int again, const QString& fallback,
               QString* error);
    // The login methods (ssh_session.cpp and ssh_login.cpp); each returns
    // libssh's answer of the last step.
    int _methods_offered(unsigned int* methods, QString* error);
    int _login_with(const SshCredentials& credentials, unsigned int methods, QString* error);
    int _login_kbdint(const SshCredentials& credentials, QString* error);
    int _login_key(const SshCredentials& credentials, QString* error);
    int _login_agent(QString* error);
    void _mark_logged_in();

    SshOptions m_options;
    std::mutex m_mutex;
    ssh_session m_session = nullptr;
    std::vector<SshHandle*> m_handles;
    bool m_connect_called = false;
    std::atomic<bool> m_logged_in{false};

    // Packets in and out as libssh counts them (session lock), and the
    // keepalive's clock.
    ssh_counter_struct m_counter{};
    quint64 m_seen_packets = 0;
    qint64 m_last_heard_ms = 0;
    qint64 m_keepalive_sent_ms = -1;  // an unanswered keepalive went out then
    qint64 m_last_keepalive_ms = -1;
    int m_given_fd = -1;  // a socket handed in with use_socket, while libssh may hold it

    // Our own duplicate of the session's socket, used only to wait on it and to
    // shut it down; libssh may close its descriptor on an error, ours stays
    // valid until the session is destroyed.
    std::mutex m_guard_mutex;
    std::atomic<int> m_guard_fd{-1};
    std::atomic<int> m_agent_guard_fd{-1};  // the same for the agent's connection
    std::atomic<bool> m_interrupted{false};
    QElapsedTimer m_clock;  // for the keepalive
};

// The terminal a shell is opened with: its type ("xterm-256color") and its
// size in character cells.
struct ShellTerminal {
    QString type;
    int cols = 80;
    int rows = 24;
};

// A channel: the interactive shell or a direct-tcpip forward.
class SshChannel : public SshHandle {
public:
    ~SshChannel() override;
    Q_DISABLE_COPY(SshChannel)

    // Opens a session channel with a terminal and starts the user's shell on
    // it; the waits release the lock. Without terminal, the terminal has
    // libssh's default type and size.
    static std::shared_ptr<SshChannel> open_shell(
        const std::shared_ptr<SshSession>& session, QString* error,
        const std::optional<ShellTerminal>& terminal = std::nullopt);
    // Opens a direct-tcpip channel to host:port with the originator ("", 0).
    // Waits with the lock released, up to timeout_ms (-1: no bound) and for as
    // long as *keep_going (if given) stays true. fallback is the error text
    // when libssh gives none.
    static std::shared_ptr<SshChannel> open_forward(const std::shared_ptr<SshSession>& session,
                                                    const QString& host, int port, int timeout_ms,
                                                    const std::atomic<bool>* keep_going,
                                                    const QString& fallback, QString* error);

    // Reads what is ready, up to max bytes, without waiting: the byte count,
    // 0 when nothing is ready, -1 when the channel has ended or failed.
    // The channel's window is widened (ChannelWindow) only by a read that
    // took all libssh held, and only with widen; without it libssh keeps the
    // window (a reader that is holding the peer back).
    int read_ready(char* buffer, int max, bool widen = true);
    // Writes as much of data as the channel's window takes now, without
    // waiting: the byte count (possibly 0), or -1 with the reason.
    int write_some(const char* data, int size, QString* error);

    // Tells the server the shell's terminal has a new size (a window-change
    // request, which gets no answer), without waiting: false with the reason
    // when it cannot be sent.
    bool change_pty_size(int cols, int rows, QString* error);

    // Closes and frees the channel at once. A failure to say so to the server
    // is returned (libssh's text); the channel is freed either way. Nothing is
    // reported once the session was interrupted.
    bool close(QString* error = nullptr);
    // Sends EOF and gives the peer up to wait_ms to close its side before
    // closing ours (some servers drop the whole connection when a forwarding
    // channel is closed before they have answered).
    void close_after_eof(int wait_ms);

    // With the session's lock held: the channel, or null once closed.
    ssh_channel raw_locked() const { return m_channel; }

private:
    SshChannel(std::shared_ptr<SshSession> session, ssh_channel channel);
    // A new channel registered on the session, not yet opened.
    static std::shared_ptr<SshChannel> _create(const std::shared_ptr<SshSession>& session,
                                               const QString& closed_text, const QString& fallback,
                                               QString* error);
    void _release_locked() override;

    ssh_channel m_channel = nullptr;
    ChannelWindow m_window;  // grown as read_ready takes data
};

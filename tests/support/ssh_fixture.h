#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Runs tests/support/ssh_fixture.py (an asyncssh server on 127.0.0.1) for one
// test and stops it in the destructor. root holds the server's files: its host
// keys, the shell's HOME (root/home), the folder SFTP sees as "/" (root/fs) and
// the record of authentication attempts and forwarding requests. SFTP listings
// come sorted; root/listing.json adds made-up entries to a listing (any bytes
// as a name, any kind of entry, a folder tree without end), and files named
// "gated*" wait for root/gate (see ssh_fixture.py).
class SshFixture {
public:
    static constexpr const char* kUser = "korvel";
    static constexpr const char* kPassword = "fixture-pass";

    struct Options {
        QString key = QStringLiteral("a");  // which host key to present
        int port = 0;                       // 0: a free port
        bool silent = false;                // accept TCP, never answer
        QString hangup;                     // "banner", "kex" or "garbage": break off the handshake
        int lifetime_seconds = 120;
        int max_read = 0;            // bytes per SFTP read reply; 0: OpenSSH's 261120
        qint64 write_limit = 0;      // SFTP writes past this byte of a file fail; 0: none
        bool posix_rename = true;    // SFTP offers posix-rename@openssh.com
        bool record_window = false;  // closing an SFTP file records "sftp window BYTES"
        QString disconnect_reason;   // set: every login is answered by a disconnect
        // ... or, with this, the goodbye comes at "kex", "auth", "password" or
        // "session" (half a second into the shell)
        QString disconnect_at;
        // "kex", "auth", "password", "shell" or "forward": the server freezes there
        QString freeze_at;
        // "open", "opendir", "readdir", "read", "write" or "close": the server
        // freezes at the first SFTP request of that kind ("freeze sftp KIND")
        QString sftp_freeze_at;
        QStringList refuse_rename;  // SFTP renames of a path holding one of these fail
        // "unknown-id", "huge-length" or "trickle": the first SFTP open is
        // answered that way ("garble sftp MODE")
        QString sftp_garble;
        // Every READDIR is answered with a page of no names ("sftp empty pages")
        bool sftp_empty_pages = false;
        // OpenSSH public key files whose keys may log in ("publickey USER ok|denied")
        QStringList client_keys;
        bool no_password = false;  // password logins refused
        // "password" (one hidden password question), "otp" (then a second
        // round asking for kOtp), "retry" (the password question asked again
        // after a wrong answer) or "code" (only one hidden question, for kOtp,
        // that is not the password: "kbdint code password" recorded if the
        // password came): keyboard-interactive offered
        QString kbdint;
        // A session with a terminal gets an interactive /bin/sh on a real
        // pseudo-terminal (echo, Ctrl+C interrupts, prompt "$ "), held back
        // when the client stops reading
        bool tty = false;
        // A session with a terminal gets no shell: the server never reads and
        // asks ESC [ > c over and over ("window closed" recorded once the
        // client can send nothing more), until root/gate exists; then it
        // reads, appending what arrives to root/received
        bool flood_queries = false;
    };
    static constexpr const char* kOtp = "123456";

    explicit SshFixture(const QString& root) : SshFixture(root, Options()) {}
    SshFixture(const QString& root, const Options& options);
    ~SshFixture();
    Q_DISABLE_COPY(SshFixture)

    bool started() const { return m_port > 0; }
    QString start_error() const { return m_error; }
    int port() const { return m_port; }
    QString root() const { return m_root; }
    QString fs_root() const { return m_root + QStringLiteral("/fs"); }

    // Lines of the record: "begin USER", "password USER ok|denied",
    // "forward HOST PORT allowed|refused", the shell's terminal "pty TYPE COLS
    // ROWS" and each "window-change COLS ROWS".
    QStringList records() const;
    // The host key (ROOT/hostkey_NAME) as OpenSSH's own tools name it:
    // "ssh-ed25519 SHA256:...", the fingerprint as ssh-keygen -lf prints it for
    // the public key ssh-keygen -y derives. Empty if ssh-keygen fails.
    QString host_key_fingerprint(const QString& key = QStringLiteral("a")) const;
    // Stops (SIGSTOP) and resumes the server process: the kernel still accepts
    // connections and data, nothing answers.
    void freeze();
    void thaw();
    // Resumes a server that froze itself (Options::freeze_at) once it has
    // stopped; false if it did not stop within timeout_ms.
    bool resume_self_frozen(int timeout_ms);
    // Ends the server and waits for it (the port is free again afterwards).
    void stop();
    // Kills the server at once, frozen or not, as if its host died: what it
    // was about to handle is never handled.
    void kill();

private:
    QString m_root;
    QProcess m_process;
    int m_port = 0;
    bool m_frozen = false;
    QString m_error;
};

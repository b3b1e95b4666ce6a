#pragma once

#include <QString>
#include <mutex>

struct ssh_session_struct;

// The known-hosts store: one file in OpenSSH's known_hosts format, shared by
// every session and the jump host, so a user can read and edit it with the
// usual tools. A server seen for the first time is recorded and accepted (and
// the caller is told what was recorded, so the user can see it, as OpenSSH
// shows it); a server whose key differs from the recorded one is refused with
// both keys' fingerprints.
class KnownHosts {
public:
    // ~/.korvelssh/known_hosts
    static QString default_path(const QString& settings_dir);

    // An empty file next to the store, given to libssh as its system-wide list
    // so that no file outside the program's own is consulted.
    static QString global_path(const QString& known_hosts_path);
    // Creates the store's directory and the empty system-wide list.
    static bool prepare(const QString& known_hosts_path, QString* error);

    // Checks the key of a session that has finished its key exchange (the
    // session's lock held). host and port name the server in the messages. A
    // key recorded now sets *recorded to the line that says so: "[系统] 首次连接
    // {host}:{port}，已记录主机密钥 {type} SHA256:{fingerprint}"; a known key
    // leaves it empty.
    static bool verify(ssh_session_struct* session, const QString& host, int port, QString* error,
                       QString* recorded);

private:
    // Reads and updates of the file are serialised across threads. Always taken
    // after a session lock, never before one.
    static std::mutex& _file_mutex();
};

/*
 * Decides whether a server's host key is accepted, resting on libssh's own comparison with a
 * known-hosts file. prepare() makes the store and an empty companion file private, so it belongs
 * before the first key is written. verify() then fetches the offered key, takes libssh's verdict,
 * and passes, records the key or refuses. For a changed key the store is read again here, so that
 * the message can show both fingerprints. Both calls hold one process-wide mutex, and they write
 * through error and recorded, which must not be null.
 */
#include "session/known_hosts.h"

#include <libssh/libssh.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

#include "common/private_files.h"
#include "session/private_key.h"

namespace {

struct SshCharFree {
    void operator()(char* text) const { ssh_string_free_char(text); }
};
struct KnownHostsEntryFree {
    void operator()(ssh_knownhosts_entry* entry) const { ssh_knownhosts_entry_free(entry); }
};
using KnownHostsEntry = std::unique_ptr<ssh_knownhosts_entry, KnownHostsEntryFree>;

// A key as OpenSSH names it: its type and "SHA256:" with the unpadded base64
// of its hash ("ssh-ed25519 SHA256:..."), the form ssh-keygen -l prints.
QString _describe(ssh_key key) {
    // Null arrives when libssh gave no server key or the store yielded no entry; the message then
    // says unknown in place of a fingerprint.
    if (key == nullptr) return QStringLiteral("(未知)");
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
        return QStringLiteral("(未知)");
    const std::unique_ptr<char, SshCharFree> fingerprint(
        ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length));
    ssh_clean_pubkey_hash(&hash);
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    return QStringLiteral("%1 %2").arg(QString::fromUtf8(type != nullptr ? type : "?"),
                                       QString::fromUtf8(fingerprint ? fingerprint.get() : "?"));
}

// The entry the store holds for host:port, one of the offered key's type
// when there is such; null when none can be read.
KnownHostsEntry _recorded_entry(ssh_session session, const QString& host, int port,
                                ssh_key offered) {
    char* raw_path = nullptr;
    if (ssh_options_get(session, SSH_OPTIONS_KNOWNHOSTS, &raw_path) != SSH_OK) return nullptr;
    const std::unique_ptr<char, SshCharFree> path(raw_path);
    QFile file(QString::fromUtf8(path.get()));
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    // libssh names a server on another port than 22 "[host]:port".
    const QByteArray name =
        (port == 22 ? host : QStringLiteral("[%1]:%2").arg(host, QString::number(port))).toUtf8();
    KnownHostsEntry first;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QByteArray text = line.trimmed();
        if (text.isEmpty() || text.startsWith('#')) continue;
        ssh_knownhosts_entry* raw = nullptr;
        // Lines for other hosts and malformed lines do not return SSH_OK; skipping them keeps one
        // bad line from hiding the entries after it.
        if (ssh_known_hosts_parse_line(name.constData(), text.constData(), &raw) != SSH_OK)
            continue;
        KnownHostsEntry entry(raw);
        if (entry->publickey == nullptr) continue;
        // With an ssh-rsa line before an ssh-ed25519 line for this host, an offered ed25519 key
        // returns the second, while an offered ecdsa key matches neither and falls back to the rsa
        // entry.
        if (offered != nullptr && ssh_key_type(entry->publickey) == ssh_key_type(offered))
            return entry;
        if (!first) first = std::move(entry);
    }
    return first;
}

}  // namespace

QString KnownHosts::default_path(const QString& settings_dir) {
    return QDir(settings_dir).filePath(QStringLiteral("known_hosts"));
}

QString KnownHosts::global_path(const QString& known_hosts_path) {
    return QFileInfo(known_hosts_path).dir().filePath(QStringLiteral("known_hosts_global_empty"));
}

std::mutex& KnownHosts::_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool KnownHosts::prepare(const QString& known_hosts_path, QString* error) {
    std::lock_guard<std::mutex> lock(_file_mutex());
    const QFileInfo info(known_hosts_path);
    if (!make_private_dir(info.absolutePath(), error)) return false;
    // libssh would create the file with the default mode on the first host it
    // records; created here first, it stays the owner's alone.
    if (!make_private_file(known_hosts_path, error)) return false;
    const QString global_file = global_path(known_hosts_path);
    if (!make_private_file(global_file, error)) return false;
    QFile global(global_file);
    // This file serves as the system-wide list, so entries found in it are cut away; at size 0
    // nothing needs writing.
    if (global.size() != 0) {
        if (!global.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = global.errorString();
            return false;
        }
    }
    return true;
}

bool KnownHosts::verify(ssh_session_struct* session, const QString& host, int port, QString* error,
                        QString* recorded) {
    recorded->clear();
    // Held through both check and update, so two threads meeting a new host cannot both find it
    // missing and record it twice. The mutex is not recursive: nothing called below may take it
    // again.
    std::lock_guard<std::mutex> lock(_file_mutex());
    ssh_key raw_key = nullptr;
    // A failure here decides nothing: the verdict below still does, and the key merely reads as
    // unknown in the messages.
    if (ssh_get_server_publickey(session, &raw_key) != SSH_OK) raw_key = nullptr;
    const SshKey offered(raw_key);
    switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            return true;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            // The key has to be written before the server is accepted; if the update fails, the
            // connection is refused with libssh's reason.
            if (ssh_session_update_known_hosts(session) != SSH_OK) {
                *error = QString::fromUtf8(ssh_get_error(session));
                return false;
            }
            *recorded = QStringLiteral("[系统] 首次连接 %1:%2，已记录主机密钥 %3")
                            .arg(host, QString::number(port), _describe(offered.get()));
            return true;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER: {
            // libssh gives no text for these, nor the recorded key.
            const KnownHostsEntry entry = _recorded_entry(session, host, port, offered.get());
            *error =
                QStringLiteral(
                    "服务器 %1:%2 的主机密钥已改变，可能存在中间人攻击，已拒绝连接"
                    "（已记录的主机密钥: %3；服务器这次出示的: %4）")
                    .arg(host, QString::number(port), _describe(entry ? entry->publickey : nullptr),
                         _describe(offered.get()));
            return false;
        }
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            *error = QString::fromUtf8(ssh_get_error(session));
            // libssh may hold no text at this point, and a refusal should not reach the user
            // blank.
            if (error->isEmpty())
                *error = QStringLiteral("无法检查服务器 %1:%2 的主机密钥").arg(host).arg(port);
            return false;
    }
}

#include "session/known_hosts.h"

#include <libssh/libssh.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/private_files.h"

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
    if (global.size() != 0) {
        if (!global.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = global.errorString();
            return false;
        }
    }
    return true;
}

bool KnownHosts::verify(ssh_session_struct* session, const QString& host, int port,
                        QString* error) {
    std::lock_guard<std::mutex> lock(_file_mutex());
    switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            return true;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            if (ssh_session_update_known_hosts(session) != SSH_OK) {
                *error = QString::fromUtf8(ssh_get_error(session));
                return false;
            }
            return true;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            // libssh gives no text for these.
            *error = QStringLiteral("服务器 %1:%2 的主机密钥已改变，可能存在中间人攻击，已拒绝连接")
                         .arg(host)
                         .arg(port);
            return false;
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            *error = QString::fromUtf8(ssh_get_error(session));
            if (error->isEmpty())
                *error = QStringLiteral("无法检查服务器 %1:%2 的主机密钥").arg(host).arg(port);
            return false;
    }
}

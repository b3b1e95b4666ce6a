#include "session/private_key.h"

#include <sys/stat.h>

#include <QDir>

#include "common/regular_file.h"
#include "common/wipe.h"

namespace PrivateKey {

namespace {
// A key file is a few kilobytes; anything far larger is no key.
constexpr qint64 kMaxKeySize = 1024 * 1024;

struct Probe {
    bool asked = false;
};

// Called by libssh only for an encrypted key: notes that a passphrase is
// needed and gives none.
int note_passphrase_needed(const char*, char*, size_t, int, int, void* data) {
    static_cast<Probe*>(data)->asked = true;
    return -1;
}
}  // namespace

QString expanded(const QString& path) {
    if (path == QLatin1String("~")) return QDir::homePath();
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

SshKey load(const QString& path, const QString& passphrase, QString* error) {
    // Opened without blocking and read only if it is a regular file of at most
    // kMaxKeySize (a FIFO given as the key would otherwise hold the login for
    // ever); info is the mode of the file that was read, not of whatever the
    // name points to later.
    struct stat info {};
    QString reason;
    const std::optional<QByteArray> read =
        read_regular_file(expanded(path), kMaxKeySize, &reason, &info);
    if (!read) {
        *error = QStringLiteral("无法读取密钥文件 %1: %2").arg(path, reason);
        return nullptr;
    }
    if ((info.st_mode & 077) != 0) {
        *error = QStringLiteral(
                     "密钥文件 %1 的权限为 %2，其他用户也可以访问，已拒绝使用；"
                     "请执行 chmod 600 %1")
                     .arg(path)
                     .arg(info.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return nullptr;
    }
    QByteArray text = std::move(*read);
    WipeOnExit wipe_text(text);
    if (!text.contains("-----BEGIN ") || !text.contains("PRIVATE KEY-----")) {
        *error = QStringLiteral("文件 %1 不是私钥文件").arg(path);
        return nullptr;
    }

    // First without a passphrase: an unencrypted key opens, an encrypted one
    // asks for its passphrase, which tells the two apart.
    Probe probe;
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_base64(text.constData(), nullptr, note_passphrase_needed, &probe,
                                      &raw) == SSH_OK)
        return SshKey(raw);
    if (!probe.asked) {
        *error = QStringLiteral("文件 %1 不是可用的私钥（格式无法识别或不受支持）").arg(path);
        return nullptr;
    }
    if (passphrase.isEmpty()) {
        *error = QStringLiteral("密钥文件 %1 已加密，请填写它的密码短语").arg(path);
        return nullptr;
    }
    QByteArray secret = passphrase.toUtf8();
    WipeOnExit wipe_secret(secret);
    raw = nullptr;
    if (ssh_pki_import_privkey_base64(text.constData(), secret.constData(), nullptr, nullptr,
                                      &raw) != SSH_OK) {
        *error = QStringLiteral("密钥文件 %1 的密码短语错误").arg(path);
        return nullptr;
    }
    return SshKey(raw);
}

}  // namespace PrivateKey

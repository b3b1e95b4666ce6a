#include "common/password_protector.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/app_paths.h"

namespace {
const QString protected_prefix = QStringLiteral("$kv1$");

bool sodium_ready(QString* error) {
    if (sodium_init() < 0) {
        if (error) *error = QStringLiteral("libsodium 初始化失败");
        return false;
    }
    return true;
}

bool read_key(const QString& path, QByteArray* key, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("无法读取密钥文件 %1: %2").arg(path, file.errorString());
        return false;
    }
    *key = file.readAll();
    if (key->size() != crypto_secretbox_KEYBYTES) {
        if (error) *error = QStringLiteral("密钥文件已损坏: %1").arg(path);
        return false;
    }
    return true;
}
}  // namespace

FileKeyStore::FileKeyStore(const QString& path) : m_path(path) {}

std::optional<QByteArray> FileKeyStore::key(QString* error) {
    if (!sodium_ready(error)) return std::nullopt;
    QByteArray key;
    if (QFileInfo::exists(m_path)) {
        if (!read_key(m_path, &key, error)) return std::nullopt;
        return key;
    }
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(dir)) {
        if (error) *error = QStringLiteral("无法创建目录 %1").arg(dir);
        return std::nullopt;
    }
    key.resize(crypto_secretbox_KEYBYTES);
    randombytes_buf(key.data(), static_cast<size_t>(key.size()));
    // O_EXCL: if another window created the key meanwhile, use that one.
    const QByteArray native = QFile::encodeName(m_path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST && read_key(m_path, &key, error)) return key;
        if (error && errno != EEXIST)
            *error = QStringLiteral("无法创建密钥文件 %1: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno)));
        return std::nullopt;
    }
    const bool written = ::write(fd, key.constData(), static_cast<size_t>(key.size())) == key.size();
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!written || !synced) {
        QFile::remove(m_path);
        if (error) *error = QStringLiteral("无法写入密钥文件 %1").arg(m_path);
        return std::nullopt;
    }
    return key;
}

PasswordProtector::PasswordProtector(std::shared_ptr<KeyStore> store) : m_store(std::move(store)) {}

PasswordProtector PasswordProtector::for_paths(const AppPaths& paths) {
    return PasswordProtector(std::make_shared<FileKeyStore>(paths.settings_file("secret.key")));
}

bool PasswordProtector::is_protected(const QString& stored) {
    return stored.startsWith(protected_prefix);
}

std::optional<QString> PasswordProtector::protect(const QString& clear, QString* error) const {
    const auto key = m_store->key(error);
    if (!key) return std::nullopt;
    const QByteArray message = clear.toUtf8();
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(), 0);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<unsigned long long>(message.size()), nonce,
                          reinterpret_cast<const unsigned char*>(key->constData()));
    return protected_prefix + QString::fromLatin1(sealed.toBase64());
}

std::optional<QString> PasswordProtector::unprotect(const QString& stored, QString* error) const {
    if (!is_protected(stored)) return stored;
    const QByteArray sealed = QByteArray::fromBase64Encoding(
                                  stored.mid(protected_prefix.size()).toLatin1(),
                                  QByteArray::AbortOnBase64DecodingErrors)
                                  .decoded;
    const QString damaged = QStringLiteral("无法解密已保存的密码（密钥不匹配或数据已损坏）");
    if (sealed.size() < static_cast<int>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)) {
        if (error) *error = damaged;
        return std::nullopt;
    }
    const auto key = m_store->key(error);
    if (!key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    const int cipher_size = sealed.size() - static_cast<int>(crypto_secretbox_NONCEBYTES);
    QByteArray clear(cipher_size - static_cast<int>(crypto_secretbox_MACBYTES), 0);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                   nonce + crypto_secretbox_NONCEBYTES,
                                   static_cast<unsigned long long>(cipher_size), nonce,
                                   reinterpret_cast<const unsigned char*>(key->constData())) != 0) {
        if (error) *error = damaged;
        return std::nullopt;
    }
    return QString::fromUtf8(clear.constData(), clear.size());
}

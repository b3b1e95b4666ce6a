/*
 * Encrypts saved passwords with libsodium's secretbox under a random key kept in a file private to
 * the user. PasswordProtector turns clear text into a prefixed base64 string and back, and asks
 * its KeyStore for the key each time. FileKeyStore makes a key only on the protect path and only
 * when the file is missing; a file that exists but fails a check is reported and left alone, since
 * a new key could not open what is already saved. New keys are written to a temporary file and
 * linked into place, so two processes starting together end up with the same key.
 */
#include "common/password_protector.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "common/app_paths.h"
#include "common/private_files.h"

namespace {
const QString protected_prefix = QStringLiteral("$kv1$");
const QString restore_or_reenter = QStringLiteral(
    "请从备份恢复该文件；如无备份，请删除该文件，再重新输入各服务器和设置中保存的密码。");

bool sodium_ready(QString* error) {
    // sodium_init() returns 1 when already initialised, so only a negative value is a failure and
    // repeated calls do no harm.
    if (sodium_init() < 0) {
        if (error) *error = QStringLiteral("libsodium 初始化失败");
        return false;
    }
    return true;
}

QString errno_text(int code) {
    return QString::fromLocal8Bit(strerror(code));
}

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Q_DISABLE_COPY(Fd)
    int get() const { return m_fd; }
    // Closes now and reports whether close succeeded.
    bool close() {
        const int fd = m_fd;
        // Cleared before closing, so the destructor cannot close the same number again after the
        // system has given it to another file.
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Missing is kept apart from Failed because key() may create a file only for the former.
enum class ReadResult { Ok, Missing, Failed };

// Reads and checks the key file; never changes it.
ReadResult read_key(const QString& path, QByteArray* key, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    Fd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        // Saved at once, since building the message could change errno.
        const int code = errno;
        if (code == ENOENT) {
            if (error)
                *error = QStringLiteral(
                             "密钥文件 %1 不存在，已保存的密码无法解密。"
                             "如有备份，请将该文件恢复到原处；否则请重新输入各服务器和设置中保存的"
                             "密码。")
                             .arg(path);
            return ReadResult::Missing;
        }
        if (error) *error = QStringLiteral("无法读取密钥文件 %1: %2").arg(path, errno_text(code));
        return ReadResult::Failed;
    }
    // Asks about the open descriptor rather than the path, so the checks below and the read
    // concern the same file even if the name is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        if (error) *error = QStringLiteral("无法读取密钥文件 %1: %2").arg(path, errno_text(errno));
        return ReadResult::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        if (error)
            *error = QStringLiteral("密钥文件 %1 不是普通文件。%2").arg(path, restore_or_reenter);
        return ReadResult::Failed;
    }
    if (info.st_uid != ::geteuid()) {
        if (error)
            *error = QStringLiteral(
                         "密钥文件 %1 不属于当前用户，已拒绝使用。请确认来源后用 chown "
                         "改为当前用户所有。")
                         .arg(path);
        return ReadResult::Failed;
    }
    // Any bit for group or others is refused: 0640 leaves 0040, while 0600 leaves 0.
    if ((info.st_mode & 0077) != 0) {
        if (error)
            *error = QStringLiteral(
                         "密钥文件 %1 可被其他用户访问（权限 %2），已拒绝使用。"
                         "请确认该文件未被他人复制后执行 chmod 600 %1，再重试。")
                         .arg(path)
                         .arg(info.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return ReadResult::Failed;
    }
    if (info.st_size == 0) {
        if (error)
            *error =
                QStringLiteral("密钥文件 %1 是空的（写入时可能被中断），已保存的密码无法解密。%2")
                    .arg(path, restore_or_reenter);
        return ReadResult::Failed;
    }
    // Room for one byte more than a key, so that a file that is too long shows up as a wrong total
    // rather than being cut to fit.
    key->resize(crypto_secretbox_KEYBYTES + 1);
    ssize_t total = 0;
    // read() may deliver less than asked or be interrupted by a signal, so it repeats until the
    // buffer is full or the file ends.
    while (total < key->size()) {
        const ssize_t got =
            ::read(fd.get(), key->data() + total, static_cast<size_t>(key->size() - total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (error)
                *error = QStringLiteral("无法读取密钥文件 %1: %2").arg(path, errno_text(errno));
            return ReadResult::Failed;
        }
        if (got == 0) break;
        total += got;
    }
    // Both the bytes read and the size seen earlier must match, which also catches a file that
    // changed in between.
    if (total != crypto_secretbox_KEYBYTES || info.st_size != crypto_secretbox_KEYBYTES) {
        if (error)
            *error =
                QStringLiteral(
                    "密钥文件 %1 已损坏（应为 %2 字节，实际为 %3 字节），已保存的密码无法解密。%4")
                    .arg(path)
                    .arg(crypto_secretbox_KEYBYTES)
                    .arg(qMax<qint64>(info.st_size, total))
                    .arg(restore_or_reenter);
        return ReadResult::Failed;
    }
    key->resize(crypto_secretbox_KEYBYTES);
    return ReadResult::Ok;
}

bool write_all(int fd, const QByteArray& data) {
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t put =
            ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (put < 0 && errno == EINTR) continue;
        // Zero counts as a failure too; otherwise the loop might never end.
        if (put <= 0) return false;
        done += put;
    }
    return true;
}

// Makes a directory entry (a new link) durable.
void sync_directory(const QString& dir) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: a failure here is not reported.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
}  // namespace

FileKeyStore::FileKeyStore(const QString& path) : m_path(path) {}

std::optional<QByteArray> FileKeyStore::existing_key(QString* error) {
    if (!sodium_ready(error)) return std::nullopt;
    QByteArray key;
    // Never creates a key, as a new one could not decrypt anything already stored.
    if (read_key(m_path, &key, error) != ReadResult::Ok) return std::nullopt;
    return key;
}

std::optional<QByteArray> FileKeyStore::key(QString* error) {
    if (!sodium_ready(error)) return std::nullopt;
    QByteArray key;
    // Held apart from the caller's error, so the "missing" message does not reach it when _create
    // then succeeds.
    QString read_error;
    switch (read_key(m_path, &key, &read_error)) {
        case ReadResult::Ok:
            return key;
        case ReadResult::Failed:
            if (error) *error = read_error;
            return std::nullopt;
        case ReadResult::Missing:
            break;
    }
    return _create(error);
}

std::optional<QByteArray> FileKeyStore::_create(QString* error) {
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!make_private_dir(dir, error)) return std::nullopt;

    QByteArray key(crypto_secretbox_KEYBYTES, 0);
    randombytes_buf(key.data(), static_cast<size_t>(key.size()));
    // In the key's own directory, because a hard link cannot cross file systems. mkostemp replaces
    // the six Xs in place, so temporary then holds the real name.
    QByteArray temporary = QFile::encodeName(m_path) + ".new-XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) {
        if (error)
            *error = QStringLiteral("无法创建密钥文件 %1: %2").arg(m_path, errno_text(errno));
        return std::nullopt;
    }
    // The order matters: the content is synced before link() gives it its final name, so a crash
    // should not leave that name on an unfinished key.
    const bool written =
        ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), key) && ::fsync(fd.get()) == 0;
    // Saved before close() and unlink() can overwrite it.
    const int write_errno = errno;
    const bool closed = fd.close();
    if (!written || !closed) {
        ::unlink(temporary.constData());
        if (error)
            *error = QStringLiteral("无法写入密钥文件 %1: %2").arg(m_path, errno_text(write_errno));
        return std::nullopt;
    }
    // link() never replaces: if another window linked its key first, that key wins.
    const int linked = ::link(temporary.constData(), QFile::encodeName(m_path).constData());
    const int link_errno = errno;
    ::unlink(temporary.constData());
    // EEXIST is no error: another process was first, and its key is read back below.
    if (linked != 0 && link_errno != EEXIST) {
        if (error)
            *error = QStringLiteral("无法创建密钥文件 %1: %2").arg(m_path, errno_text(link_errno));
        return std::nullopt;
    }
    sync_directory(dir);
    // Read back what is in place now, whoever wrote it.
    QByteArray in_place;
    if (read_key(m_path, &in_place, error) != ReadResult::Ok) return std::nullopt;
    // Compared only when this call's link succeeded; a key that another process put there is
    // expected to differ.
    if (linked == 0 && in_place != key) {
        if (error)
            *error = QStringLiteral("密钥文件 %1 写入后读回的内容不一致。%2")
                         .arg(m_path, restore_or_reenter);
        return std::nullopt;
    }
    return in_place;
}

PasswordProtector::PasswordProtector(std::shared_ptr<KeyStore> store) : m_store(std::move(store)) {}

PasswordProtector PasswordProtector::for_paths(const AppPaths& paths) {
    return PasswordProtector(std::make_shared<FileKeyStore>(paths.settings_file("secret.key")));
}

bool PasswordProtector::is_protected(const QString& stored) {
    return stored.startsWith(protected_prefix);
}

std::optional<QString> PasswordProtector::protect(const QString& clear, QString* error) const {
    // May create the key file, so the first password ever saved also sets up the key.
    const auto key = m_store->key(error);
    if (!key) return std::nullopt;
    const QByteArray message = clear.toUtf8();
    // Laid out as nonce (24 bytes), authentication tag (16) and ciphertext, which is as long as
    // the message. An 8-byte password gives 48 bytes, 64 base64 characters, and 69 with the
    // prefix.
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(), 0);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    // Fresh for each call: a nonce must not repeat under one key. The same password therefore
    // gives a different string each time.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<unsigned long long>(message.size()), nonce,
                          reinterpret_cast<const unsigned char*>(key->constData()));
    return protected_prefix + QString::fromLatin1(sealed.toBase64());
}

std::optional<QString> PasswordProtector::unprotect(const QString& stored, QString* error) const {
    // Text without the prefix is taken as clear and returned unchanged, without touching the key.
    if (!is_protected(stored)) return stored;
    const QByteArray sealed =
        QByteArray::fromBase64Encoding(stored.mid(protected_prefix.size()).toLatin1(),
                                       QByteArray::AbortOnBase64DecodingErrors)
            .decoded;
    const QString damaged = QStringLiteral("无法解密已保存的密码（密钥不匹配或数据已损坏）");
    // Anything under 40 bytes cannot hold nonce and tag; without this check the sizes below could
    // go negative. Exactly 40 is an empty password.
    if (sealed.size() < static_cast<int>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)) {
        if (error) *error = damaged;
        return std::nullopt;
    }
    const auto key = m_store->existing_key(error);
    if (!key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    // Tag plus ciphertext: 48 sealed bytes leave 24, of which 8 are the password.
    const int cipher_size = sealed.size() - static_cast<int>(crypto_secretbox_NONCEBYTES);
    QByteArray clear(cipher_size - static_cast<int>(crypto_secretbox_MACBYTES), 0);
    // Checks the tag before decrypting. A wrong key and altered data fail alike, so one message
    // names both.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                   nonce + crypto_secretbox_NONCEBYTES,
                                   static_cast<unsigned long long>(cipher_size), nonce,
                                   reinterpret_cast<const unsigned char*>(key->constData())) != 0) {
        if (error) *error = damaged;
        return std::nullopt;
    }
    return QString::fromUtf8(clear.constData(), clear.size());
}

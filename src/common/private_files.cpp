/*
 * Creates and restricts files and directories so that only their owner has access, using POSIX
 * calls and, for whole-file writes, QSaveFile. The functions share no state. Each returns whether
 * it succeeded and writes a message only through a non-null error.
 */
#include "common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>

namespace {
QString errno_text(int code) {
    return QString::fromLocal8Bit(strerror(code));
}
}  // namespace

bool make_private_dir(const QString& dir, QString* error) {
    const QString absolute = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    // Walks down from the root, so each parent exists before its child: /a/b tries /a, then /a/b.
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0700) == 0) continue;
        // Saved at once because the stat() below may overwrite errno. An existing directory, or a
        // link to one, is accepted; another kind of file is an error.
        const int code = errno;
        struct stat info {};
        if (code == EEXIST && ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        if (error) *error = QStringLiteral("无法创建目录 %1: %2").arg(path, errno_text(code));
        return false;
    }
    return true;
}

bool make_private_file(const QString& path, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    // Without O_TRUNC an existing file keeps its content. The mode applies only on creation, hence
    // the check on the open descriptor below.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        if (error) *error = QStringLiteral("无法创建文件 %1: %2").arg(path, errno_text(errno));
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    // Owner bits stay as they were: 0644 becomes 0600.
    if (ok && (info.st_mode & 0077) != 0) ok = ::fchmod(fd, info.st_mode & 0700) == 0;
    // close() may change errno, so the cause is kept first.
    const int code = errno;
    ::close(fd);
    if (!ok && error)
        *error = QStringLiteral("无法设置文件 %1 的权限: %2").arg(path, errno_text(code));
    return ok;
}

bool restrict_to_owner(const QString& path, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0) return errno == ENOENT;
    if ((info.st_mode & 0077) == 0) return true;
    // The mask also keeps the set-id and sticky bits: 0750 becomes 0700.
    if (::chmod(native.constData(), info.st_mode & 07700) == 0) return true;
    if (error) *error = QStringLiteral("无法设置文件 %1 的权限: %2").arg(path, errno_text(errno));
    return false;
}

bool write_private_file(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    // Owner only before the first byte is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The target is replaced only by commit(), so a failed write or flush leaves the previous file
    // in place.
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit()) {
        if (error) *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

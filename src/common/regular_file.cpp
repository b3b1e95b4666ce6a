/*
 * Turns a path into the bytes of a regular file, or into an error text. The path is resolved once
 * by open; the type test, the size test and the reads all work on that one descriptor, so they
 * concern the same file even if the name is replaced meanwhile. Both an early refusal and a failed
 * read leave through the descriptor's destructor.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace {

QString _system_error(int number) {
    return QString::fromLocal8Bit(std::strerror(number));
}

// Whole units only: 10485760 bytes give "10 MB", 65536 bytes give "64 KB".
QString _size_text(qint64 bytes) {
    constexpr qint64 kMb = 1024 * 1024;
    if (bytes >= kMb) return QStringLiteral("%1 MB").arg(bytes / kMb);
    return QStringLiteral("%1 KB").arg(bytes / 1024);
}

// Closes the descriptor on every way out.
struct Descriptor {
    // Descriptor 0 is valid, so -1 marks "nothing to close" when open has failed.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<QByteArray> read_regular_file(const QString& path, qint64 max_size, QString* error,
                                            struct stat* info) {
    const QByteArray native = QFile::encodeName(path);
    Descriptor file;
    file.fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        *error = _system_error(errno);
        return std::nullopt;
    }
    // The status of the file that was opened, not of whatever the name points
    // to later.
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
        *error = _system_error(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = QStringLiteral("不是普通文件");
        return std::nullopt;
    }
    if (status.st_size > max_size) {
        *error = QStringLiteral("文件过大（超过 %1）").arg(_size_text(max_size));
        return std::nullopt;
    }
    // Filled before the first read, so a caller can find it set even when the reading then fails.
    if (info != nullptr) *info = status;
    // Read to the end, never past max_size: a file that grows meanwhile is
    // still bounded.
    QByteArray bytes;
    // Only a starting capacity; the loop below decides the real length.
    bytes.reserve(static_cast<int>(status.st_size));
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = _system_error(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        // Tested before appending, so bytes never exceeds max_size; a file of exactly max_size
        // bytes still passes.
        if (bytes.size() + n > max_size) {
            *error = QStringLiteral("文件过大（超过 %1）").arg(_size_text(max_size));
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<int>(n));
    }
    return bytes;
}

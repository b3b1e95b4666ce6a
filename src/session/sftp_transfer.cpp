#include "session/sftp_transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtGlobal>
#include <deque>
#include <limits>
#include <vector>

#include "common/console.h"

namespace {

// Returned from inside the lock when the session or the file has been closed.
constexpr int kClosed = std::numeric_limits<int>::min();
// Longest wait for the server with the lock released. The session worker may
// take our reply off the socket while we wait, so the wait is kept short.
constexpr int kReplyWaitMs = 5;

const QString kCancelledText = QStringLiteral("已取消");

QString _closed_text() {
    return QStringLiteral("SFTP会话已关闭");
}

QString _local_error(const QByteArray& name, int error_number) {
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(name), qt_error_string(error_number));
}

// A name that stands for one entry of its own directory and nothing else.
bool _is_plain_name(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains('\\');
}

bool _write_all(int fd, const char* data, qint64 size, qint64 offset, QString* error) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, static_cast<size_t>(size), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = qt_error_string(errno);
            return false;
        }
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

}  // namespace

// ----------------------------------------------------------------- LocalDir

LocalDir::~LocalDir() {
    if (m_fd >= 0) ::close(m_fd);
}

LocalDir::LocalDir(LocalDir&& other) noexcept : m_fd(other.m_fd) {
    other.m_fd = -1;
}

LocalDir& LocalDir::operator=(LocalDir&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

LocalDir LocalDir::open_path(const QString& path, QString* error) {
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *error = _local_error(encoded, errno);
    return LocalDir(fd);
}

LocalDir LocalDir::subdir(const QByteArray& name, QString* error) const {
    if (::mkdirat(m_fd, name.constData(), 0777) != 0 && errno != EEXIST) {
        *error = _local_error(name, errno);
        return LocalDir();
    }
    const int fd =
        ::openat(m_fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) *error = _local_error(name, errno);
    return LocalDir(fd);
}

// ------------------------------------------------------------- SftpTransfer

SftpTransfer::SftpTransfer(std::shared_ptr<SftpSession> sftp, TransferProgress* progress)
    : m_sftp(std::move(sftp)), m_session(m_sftp->session()), m_progress(progress) {}

bool SftpTransfer::_cancelled() {
    if (m_progress == nullptr || !m_progress->cancel_requested()) return false;
    m_progress->mark_stopped();
    return true;
}

bool SftpTransfer::download(const QString& remote_path, const LocalDir& dir, const QByteArray& name,
                            QString* error, int mode) {
    // The remote file first: a file the server will not give leaves nothing behind.
    const std::shared_ptr<SftpFile> file = SftpFile::open(m_sftp, remote_path, O_RDONLY, 0, error);
    if (!file) return false;

    // Written under a temporary name next to the target, then renamed over it.
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp =
            ".korvel-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + ".part";
        fd = ::openat(dir.fd(), temp.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode & 0777));
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = _local_error(name, errno);
        file->close();
        return false;
    }

    bool ok = _fetch(file, fd, error);
    file->close();
    if (::close(fd) != 0 && ok) {
        *error = _local_error(name, errno);
        ok = false;
    }
    if (ok && ::renameat(dir.fd(), temp.constData(), dir.fd(), name.constData()) != 0) {
        *error = _local_error(name, errno);
        ok = false;
    }
    if (!ok) ::unlinkat(dir.fd(), temp.constData(), 0);
    if (ok && m_progress != nullptr) m_progress->files.fetch_add(1);
    return ok;
}

bool SftpTransfer::_fetch(const std::shared_ptr<SftpFile>& file, int fd, QString* error) {
    struct Request {
        int id;
        quint64 offset;
        uint32_t length;
        qint64 sent_ns;
    };
    std::deque<Request> pending;
    ReadWindow window;
    QElapsedTimer clock;
    clock.start();
    std::vector<char> buffer(kReadChunk);

    const bool opened = m_session->locked([&](ssh_session session) {
        sftp_file raw = file->raw_locked();
        if (session == nullptr || raw == nullptr) return false;
        sftp_file_set_nonblocking(raw);
        return true;
    });
    if (!opened) {
        *error = _closed_text();
        return false;
    }

    // libssh's own offset assumes every reply is full; each request is placed
    // at our offset instead.
    auto begin = [&](quint64 offset, uint32_t length, QString* why) {
        const int id = m_session->locked([&](ssh_session session) -> int {
            sftp_file raw = file->raw_locked();
            if (session == nullptr || raw == nullptr) return kClosed;
            sftp_seek64(raw, offset);
            const int result = sftp_async_read_begin(raw, length);
            if (result < 0) *why = m_sftp->error_locked();
            return result;
        });
        if (id == kClosed) *why = _closed_text();
        if (id < 0) return false;
        pending.push_back(Request{id, offset, length, clock.nsecsElapsed()});
        return true;
    };
    // The reply to the oldest request: its byte count, 0 at the end of the
    // file, negative on failure.
    auto reply = [&](const Request& request, QString* why) {
        for (;;) {
            const int n = m_session->locked([&](ssh_session session) -> int {
                sftp_file raw = file->raw_locked();
                if (session == nullptr || raw == nullptr) return kClosed;
                // libssh answers every later read with "end of file", without
                // taking its reply, once one reply said so; seeking clears that.
                sftp_seek64(raw, request.offset);
                const int result = sftp_async_read(raw, buffer.data(), request.length,
                                                   static_cast<uint32_t>(request.id));
                if (result == SSH_ERROR) *why = m_sftp->error_locked();
                if (result > 0)
                    if (sftp_session sftp = m_sftp->raw_locked())
                        m_channel_window.consumed_locked(sftp->channel, result);
                return result;
            });
            if (n == kClosed) {
                *why = _closed_text();
                return -1;
            }
            if (n != SSH_AGAIN) return n;
            if (m_session->interrupted()) {
                *why = QStringLiteral("连接已关闭");
                return -1;
            }
            m_session->wait_readable(kReplyWaitMs);
        }
    };

    quint64 next_offset = 0;
    bool at_end = false;
    bool ok = true;
    while (ok) {
        if (_cancelled()) {
            *error = kCancelledText;
            ok = false;
            break;
        }
        while (!at_end && pending.size() < static_cast<size_t>(window.requests())) {
            if (!begin(next_offset, kReadChunk, error)) {
                ok = false;
                break;
            }
            next_offset += kReadChunk;
        }
        if (!ok || pending.empty()) break;
        const Request request = pending.front();
        pending.pop_front();
        const int n = reply(request, error);
        if (n < 0) {
            ok = false;
        } else if (n == 0) {
            at_end = true;
        } else {
            window.on_reply(request.sent_ns, clock.nsecsElapsed(), n);
            ok = _write_all(fd, buffer.data(), n, static_cast<qint64>(request.offset), error);
            if (m_progress != nullptr) m_progress->bytes.fetch_add(n);
            // A short reply: ask again for the rest of that range.
            const uint32_t got = static_cast<uint32_t>(n);
            if (ok && got < request.length)
                ok = begin(request.offset + got, request.length - got, error);
        }
    }
    // Take the replies still owed, so that the session carries no stale ones.
    QString ignored;
    while (!pending.empty() && !m_session->interrupted()) {
        const Request request = pending.front();
        pending.pop_front();
        if (reply(request, &ignored) == -1 && ignored == _closed_text()) break;
    }
    return ok;
}

SftpTransfer::TreeResult SftpTransfer::download_tree(const QString& remote_dir,
                                                     const LocalDir& dir) {
    TreeResult result;
    result.files = _copy_directory(remote_dir, dir, 0, &result.missing);
    return result;
}

int SftpTransfer::_copy_directory(const QString& remote_dir, const LocalDir& dir, int depth,
                                  bool* missing) {
    const auto walk_error = [&](const QString& error) {
        console_line(QStringLiteral("访问目录 %1 时出错: %2").arg(remote_dir, error));
    };

    // The whole listing first, in the server's order.
    QString error;
    std::vector<SftpEntry> entries;
    {
        int status = SSH_FX_OK;
        const std::shared_ptr<SftpDir> handle = SftpDir::open(m_sftp, remote_dir, &error, &status);
        bool listed = handle != nullptr;
        if (listed) {
            SftpEntry entry;
            while (handle->next(&entry, &error)) entries.push_back(entry);
            listed = error.isEmpty();
            handle->close();
        }
        if (!listed) {
            if (missing != nullptr && status == SSH_FX_NO_SUCH_FILE) *missing = true;
            walk_error(error);
            return 0;
        }
    }

    int count = 0;
    for (const SftpEntry& entry : entries) {
        if (_cancelled()) break;
        if (!_is_plain_name(entry.name)) continue;
        const QString name = QString::fromUtf8(entry.name);
        const QString remote_path =
            remote_dir.endsWith(QLatin1Char('/')) ? remote_dir + name : remote_dir + '/' + name;
        if (!entry.has_permissions) {
            walk_error(QStringLiteral("服务器未给出 %1 的类型").arg(name));
            break;
        }
        if (S_ISDIR(entry.permissions)) {
            if (depth + 1 >= kMaxDepth) {
                walk_error(QStringLiteral("目录层级超过 %1 层").arg(kMaxDepth));
                break;
            }
            const LocalDir sub = dir.subdir(entry.name, &error);
            if (!sub.is_open()) {
                walk_error(error);
                break;
            }
            count += _copy_directory(remote_path, sub, depth + 1, nullptr);
        } else {
            if (m_progress != nullptr) m_progress->set_current(name);
            if (download(remote_path, dir, entry.name, &error, entry.permissions & 0777))
                ++count;
            else if (!_cancelled())
                console_line(QStringLiteral("下载文件 %1 时出错: %2").arg(name, error));
        }
    }
    return count;
}

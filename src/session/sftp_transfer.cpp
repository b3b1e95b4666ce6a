/*
 * Copies remote files and folder trees to local disk over an SftpLink. download_tree() resets the
 * walk's counters and starts _copy_directory(), which lists a folder, fetches its files and then
 * goes down into its folders. Each file passes through download(), which opens it on the server,
 * lets _fetch() fill a temporary file with overlapping reads and renames that into place. Local
 * entries are reached relative to an open LocalDir, not by a full path. The walk shares m_limit
 * and the held-name counters across levels, and _stopped() tells each level when to give up.
 */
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
#include <vector>

#include "common/console.h"
#include "session/sftp/remote_names.h"

namespace {

QString _local_error(const QByteArray& name, int error_number) {
    // Both texts go in through one arg() call, so a name containing "%2" is not filled in itself.
    return QStringLiteral("%1: %2").arg(RemoteNames::shown(name), qt_error_string(error_number));
}

// Writes at an explicit offset and leaves the descriptor's own position alone, so ranges may be
// written in any order. A partial write goes on with the rest; an interrupted one is repeated.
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
    // The source gives up its descriptor, or both destructors would close it.
    other.m_fd = -1;
}

LocalDir& LocalDir::operator=(LocalDir&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor and then lose it.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

LocalDir LocalDir::open_path(const QString& path, QString* error) {
    const QByteArray encoded = QFile::encodeName(path);
    // Follows a link in the path the caller chose; subdir() does not. A failure yields a LocalDir
    // holding -1.
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *error = _local_error(encoded, errno);
    return LocalDir(fd);
}

LocalDir LocalDir::subdir(const QByteArray& name, QString* error) const {
    // Only a name for one entry of this directory, whoever asks.
    if (!RemoteNames::is_plain(name)) {
        *error = _local_error(name, EINVAL);
        return LocalDir();
    }
    // An existing entry is accepted here, so a repeated download goes into the folder already
    // there. Whether it really is a folder is settled by the open below.
    if (::mkdirat(m_fd, name.constData(), 0777) != 0 && errno != EEXIST) {
        *error = _local_error(name, errno);
        return LocalDir();
    }
    // O_NOFOLLOW makes an existing symbolic link fail here, so the walk cannot be led out of the
    // target tree through one.
    const int fd =
        ::openat(m_fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) *error = _local_error(name, errno);
    return LocalDir(fd);
}

// ------------------------------------------------------------- SftpTransfer

using namespace SftpCodec;

SftpTransfer::SftpTransfer(SftpLink* link, TransferProgress* progress)
    : m_link(link), m_progress(progress) {}

SftpTransfer::SftpTransfer(SftpLink* link, TransferProgress* progress, const WalkLimits& limits)
    : m_link(link), m_progress(progress), m_limits(limits) {}

// Tells whether work should end: a cancel, a broken link or a limit met. Just the cancel is passed
// on to the progress as a stop, so this is more than a query.
bool SftpTransfer::_stopped() {
    if (m_link->cancelled() || (m_progress != nullptr && m_progress->cancel_requested())) {
        if (m_progress != nullptr) m_progress->mark_stopped();
        return true;
    }
    return m_link->broken() || !m_limit.isEmpty();
}

// Sends a request whose reply nobody wants, used for closing handles. Errors are dropped here
// because a broken link reports its reason again at the next use.
void SftpTransfer::_forget(uint8_t type, const QByteArray& body) {
    if (m_link->send(type, body, /*keep_reply=*/false) == 0) return;
    QString ignored;
    m_link->turn(false, &ignored);  // on its way now, not with the next request
}

// Fetches one file, and the target name changes only once the whole content is in place. Once the
// remote handle is open, the ways out pass through close_remote(); once the temporary file exists,
// a failure removes it again.
bool SftpTransfer::download(const QByteArray& remote_path, const LocalDir& dir,
                            const QByteArray& name, QString* error, int mode) {
    if (!RemoteNames::is_plain(name)) {
        *error = _local_error(name, EINVAL);
        return false;
    }
    // The remote file first: a file the server will not give leaves nothing behind.
    QByteArray body;
    put_string(&body, remote_path);
    put_u32(&body, kOpenRead);
    put_u32(&body, 0);
    Reply reply;
    // A send that returned 0 needs no check of its own, as await() turns it into an error.
    if (!m_link->await(m_link->send(kOpen, body), &reply, error)) return false;
    if (reply.type != kHandle) {
        *error = reply.type == kStatus ? status_text(reply) : QStringLiteral("SFTP回复格式错误");
        return false;
    }
    const QByteArray handle = reply.handle;
    const auto close_remote = [&] {
        QByteArray close_body;
        put_string(&close_body, handle);
        _forget(kClose, close_body);
    };

    // Written under a temporary name next to the target, then renamed over it.
    QByteArray temp;
    int fd = -1;
    // O_EXCL never opens an existing file, so a clash of random names is met with a new name,
    // eight tries at most. Other errors would only repeat and end the loop at once.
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
        close_remote();
        return false;
    }

    bool ok = _fetch(handle, fd, error);
    close_remote();
    // Some file systems report a failed write only at close, so this counts as a failed download.
    // An error from _fetch() is kept instead of being replaced.
    if (::close(fd) != 0 && ok) {
        *error = _local_error(name, errno);
        ok = false;
    }
    // Both names are in the same directory, so the rename replaces an old file in one step: others
    // see either the old content or the complete new one.
    if (ok && ::renameat(dir.fd(), temp.constData(), dir.fd(), name.constData()) != 0) {
        *error = _local_error(name, errno);
        ok = false;
    }
    if (!ok) ::unlinkat(dir.fd(), temp.constData(), 0);
    // Counted after the rename, so failed files do not show in the progress.
    if (ok && m_progress != nullptr) m_progress->files.fetch_add(1);
    return ok;
}

// Keeps several reads under way at once so that a round trip is not spent on each chunk. Replies
// are handled in the order of the requests, whatever order they arrive in, because await() asks
// for one id.
bool SftpTransfer::_fetch(const QByteArray& handle, int fd, QString* error) {
    struct Request {
        uint32_t id;
        quint64 offset;
        uint32_t length;
        // When it was sent, by this function's clock; the read window gets it together with the
        // time of the reply.
        qint64 sent_ns;
    };
    std::deque<Request> pending;
    ReadWindow window;
    QElapsedTimer clock;
    clock.start();

    // Each request carries its own offset, and a short reply is followed by
    // a request for the rest of its range.
    auto begin = [&](quint64 offset, uint32_t length) {
        QByteArray body;
        put_string(&body, handle);
        put_u64(&body, offset);
        put_u32(&body, length);
        const uint32_t id = m_link->send(kRead, body);
        if (id == 0) return false;
        pending.push_back(Request{id, offset, length, clock.nsecsElapsed()});
        return true;
    };

    quint64 next_offset = 0;
    bool at_end = false;
    bool ok = true;
    while (ok) {
        // A begin() that fails here is no error yet: requests already under way can still finish
        // and make room for more.
        while (!at_end && pending.size() < static_cast<size_t>(window.requests()) &&
               begin(next_offset, kReadChunk))
            next_offset += kReadChunk;
        // New requests go out now, not once the replies already here are
        // used up: the server would idle meanwhile.
        if (m_link->client().output_size() > 0 && !m_link->turn(false, error)) {
            ok = false;
            break;
        }
        if (pending.empty()) {
            // Nothing under way and no end of file seen means that not even one request could be
            // made.
            if (!at_end) {
                *error = m_link->broken() ? m_link->error() : QStringLiteral("SFTP请求过多");
                ok = false;
            }
            break;
        }
        const Request request = pending.front();
        pending.pop_front();
        Reply reply;
        if (!m_link->await(request.id, &reply, error)) {
            ok = false;
            break;
        }
        if (reply.type == kStatus && reply.status == kEof) {
            // Stops new chunks only. Requests still under way are worked off, since one of them
            // may be the rest of an earlier short reply.
            at_end = true;
        } else if (reply.type == kStatus) {
            *error = status_text(reply);
            ok = false;
        } else if (reply.type != kData || reply.data.isEmpty() ||
                   static_cast<quint64>(reply.data.size()) > request.length) {
            *error = QStringLiteral("SFTP回复格式错误");
            ok = false;
        } else {
            const int n = reply.data.size();
            window.on_reply(request.sent_ns, clock.nsecsElapsed(), n);
            ok = _write_all(fd, reply.data.constData(), n, static_cast<qint64>(request.offset),
                            error);
            if (m_progress != nullptr) m_progress->bytes.fetch_add(n);
            const uint32_t got = static_cast<uint32_t>(n);
            // A request for 32768 bytes at 65536 answered with 20000 is followed by one for 12768
            // at 85536. It joins the back of the queue and is sent even after the end of file was
            // seen.
            if (ok && got < request.length && !begin(request.offset + got, request.length - got)) {
                *error = m_link->broken() ? m_link->error() : QStringLiteral("SFTP请求过多");
                ok = false;
            }
        }
    }
    // Replies still owed are dropped when they come.
    for (const Request& request : pending) m_link->client().discard(request.id);
    return ok;
}

struct SftpTransfer::Listing {
    std::vector<Name> entries;
    // Lets the caller take back from m_held_bytes exactly what this listing added.
    qint64 bytes = 0;  // of their names
};

void SftpTransfer::_limit_met(const QString& what) {
    // The first limit met is the one reported. Setting it also makes _stopped() true for the
    // levels above.
    if (m_limit.isEmpty()) m_limit = what;
}

// Reads a whole folder into *listing and adds its names to the held counters. They stay added on
// failure too, so the caller has to release them either way. *status differs from kOk only when
// the server refused to open the folder with such a code.
bool SftpTransfer::_list(const QByteArray& remote_dir, Listing* listing, QString* error,
                         uint32_t* status) {
    if (status != nullptr) *status = kOk;
    QByteArray body;
    put_string(&body, remote_dir);
    Reply reply;
    if (!m_link->await(m_link->send(kOpendir, body), &reply, error)) return false;
    if (reply.type != kHandle) {
        if (reply.type == kStatus && status != nullptr) *status = reply.status;
        *error = reply.type == kStatus ? status_text(reply) : QStringLiteral("SFTP回复格式错误");
        return false;
    }
    // Reading and closing both carry nothing but the handle, so one body serves both.
    QByteArray handle_body;
    put_string(&handle_body, reply.handle);
    bool ok = true;
    for (;;) {
        if (!m_link->await(m_link->send(kReaddir, handle_body), &reply, error)) {
            ok = false;
            break;
        }
        if (reply.type == kStatus && reply.status == kEof) break;
        if (reply.type != kName) {
            *error =
                reply.type == kStatus ? status_text(reply) : QStringLiteral("SFTP回复格式错误");
            ok = false;
            break;
        }
        // A page with nothing on it ends the listing: a server could
        // otherwise keep the walk asking for ever, every reply in time.
        if (reply.names.empty()) break;
        // A total for the whole walk that is never lowered, and "." and ".." count too. The held
        // counters below go down again as levels finish.
        m_entries_listed += static_cast<qint64>(reply.names.size());
        for (Name& name : reply.names) {
            // Following these would list the same folder again or climb out of the tree.
            if (name.name == "." || name.name == "..") continue;
            listing->bytes += name.name.size();
            m_held_bytes += name.name.size();
            ++m_held_names;
            listing->entries.push_back(std::move(name));
        }
        // Checked after each page, so the counts may pass a limit by up to one page; reaching it
        // exactly is still allowed.
        if (m_entries_listed > m_limits.entries) {
            _limit_met(QStringLiteral("目录项总数超过 %1 个").arg(m_limits.entries));
        } else if (m_held_names > m_limits.held_names || m_held_bytes > m_limits.held_bytes) {
            _limit_met(QStringLiteral("待处理的名称超过 %1 个或 %2 MiB")
                           .arg(m_limits.held_names)
                           .arg(m_limits.held_bytes / (1024 * 1024)));
        }
        if (!m_limit.isEmpty()) {
            *error = m_limit;
            ok = false;
            break;
        }
    }
    // Reached from every way out of the loop, so the server's handle is closed after a failure as
    // well.
    _forget(kClose, handle_body);
    return ok;
}

SftpTransfer::TreeResult SftpTransfer::download_tree(const QString& remote_dir,
                                                     const LocalDir& dir) {
    // A limit left from an earlier walk would make _stopped() end this one at its first entry.
    m_entries_listed = m_held_names = m_held_bytes = 0;
    m_limit.clear();
    m_skipped_names.clear();
    m_skipped_kinds.clear();
    m_skipped_name_count = m_skipped_kind_count = 0;

    TreeResult result;
    // The start folder alone gets the missing flag, so the caller can tell that there was nothing
    // to download from.
    result.files = _copy_directory(remote_dir.toUtf8(), QByteArray(), dir, 0, &result.missing);
    result.limit = m_limit;
    // Skipped entries are reported in one line after the walk, not one by one.
    if (m_skipped_name_count > 0)
        console_line(QStringLiteral("已跳过 %1 个名称无效的项目: %2")
                         .arg(m_skipped_name_count)
                         .arg(RemoteNames::shown_list(m_skipped_names)));
    if (m_skipped_kind_count > 0)
        console_line(QStringLiteral("已跳过 %1 个不是普通文件的项目: %2")
                         .arg(m_skipped_kind_count)
                         .arg(RemoteNames::shown_list(m_skipped_kinds)));
    if (!m_limit.isEmpty())
        console_line(QStringLiteral("下载 %1 已中止: %2").arg(remote_dir, m_limit));
    return result;
}

// Copies one level and returns the number of files fetched at it and below. Most trouble is
// written to the console and the walk goes on where it can; the depth is 0 for the start folder.
int SftpTransfer::_copy_directory(const QByteArray& remote_dir, const QByteArray& shown_dir,
                                  const LocalDir& dir, int depth, bool* missing) {
    const auto walk_error = [&](const QString& error) {
        console_line(QStringLiteral("访问目录 %1 时出错: %2")
                         .arg(RemoteNames::shown(remote_dir, 400), error));
    };
    // Adds a slash where none is there: "/" and "a" give "/a", "/srv" and "a" give "/srv/a".
    const auto path_of = [&](const QByteArray& name) {
        return remote_dir.endsWith('/') ? remote_dir + name : remote_dir + '/' + name;
    };
    const auto skip = [&](const QByteArray& name, QStringList* list, int* count) {
        // Keeps the first ten names of the whole walk for display, while the count goes on.
        if (list->size() < 10) list->append(RemoteNames::shown(shown_dir + name));
        ++*count;
    };

    // The whole listing first, in the server's order.
    QString error;
    uint32_t status = kOk;
    Listing listing;
    const bool listed = _list(remote_dir, &listing, &error, &status);
    // Gives back what _list() added, also for a listing that failed halfway. Emptying the listing
    // frees its memory before the walk goes deeper.
    const auto release = [&] {
        m_held_names -= static_cast<qint64>(listing.entries.size());
        m_held_bytes -= listing.bytes;
        listing = Listing();
    };
    if (!listed) {
        release();
        // The order matters: a limit is announced by download_tree(), a cancel needs no message,
        // and what is left is a real error.
        if (!m_limit.isEmpty()) return 0;               // said once, at the end
        if (_stopped() && !m_link->broken()) return 0;  // cancelled: nothing to say
        if (missing != nullptr && status == kNoSuchFile) *missing = true;
        walk_error(error);
        return 0;
    }

    // Files are fetched now; only the names of the folders are kept while
    // the walk goes down into them.
    int count = 0;
    std::vector<QByteArray> folders;
    qint64 folder_bytes = 0;
    for (const Name& entry : listing.entries) {
        if (_stopped()) break;
        // The name comes from the server and is about to become a local one, so one that is not
        // plain is skipped and the loop goes on.
        if (!RemoteNames::is_plain(entry.name)) {
            skip(entry.name, &m_skipped_names, &m_skipped_name_count);
            continue;
        }
        const QString name = RemoteNames::shown(entry.name);
        // Without mode bits a folder cannot be told from a file. This ends the pass over the
        // entries, but folders found so far are still visited.
        if (!entry.attributes.has_permissions) {
            walk_error(QStringLiteral("服务器未给出 %1 的类型").arg(name));
            break;
        }
        const uint32_t permissions = entry.attributes.permissions;
        if (S_ISDIR(permissions)) {
            // Folders wait until the files are done, so the full listing can be released before
            // going down.
            folders.push_back(entry.name);
            folder_bytes += entry.name.size();
        } else if (S_ISREG(permissions)) {
            if (m_progress != nullptr) m_progress->set_current(name);
            // A file that fails does not end the loop; the check at its top does that when the
            // link broke or the user cancelled.
            if (download(path_of(entry.name), dir, entry.name, &error, permissions & 0777))
                ++count;
            else if (!_stopped() || m_link->broken())
                console_line(QStringLiteral("下载文件 %1 时出错: %2").arg(name, error));
        } else {
            // A link could lead anywhere on the server (/dev/zero never ends);
            // devices, pipes and sockets have no content to copy.
            skip(entry.name, &m_skipped_kinds, &m_skipped_kind_count);
        }
    }
    // From here on the level holds only its folders' names.
    release();
    // With 5000 entries of which 20 are folders, this level holds 20 names instead of 5000 during
    // the descent.
    m_held_names += static_cast<qint64>(folders.size());
    m_held_bytes += folder_bytes;

    for (const QByteArray& folder : folders) {
        if (_stopped()) break;
        // The start folder has depth 0, so a limit of 2 allows two levels of folders below it.
        // Meeting it ends the whole walk, not just this branch.
        if (depth + 1 > m_limits.depth) {
            _limit_met(QStringLiteral("目录层级超过 %1 层").arg(m_limits.depth));
            break;
        }
        // Closed at the end of each round, so the number of open directories grows with the depth
        // and not with the number of folders.
        const LocalDir sub = dir.subdir(folder, &error);
        if (!sub.is_open()) {
            walk_error(error);
            break;
        }
        count +=
            _copy_directory(path_of(folder), shown_dir + folder + '/', sub, depth + 1, nullptr);
    }
    // The breaks above leave just the loop, so this also runs after a stop and the level hands
    // back all that it held.
    m_held_names -= static_cast<qint64>(folders.size());
    m_held_bytes -= folder_bytes;
    return count;
}

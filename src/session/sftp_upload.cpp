/*
 * Pushes a local file through one SFTP link: upload() settles which link to use and hands it to
 * _upload(), which sends stat and open together, keeps a window of writes filled and sweeps up
 * their replies by request id. Once the writes are acknowledged, the close is awaited and
 * UploadJob does the renames. Failures after the temporary file may exist gather in one text and
 * run on to a shared clean-up, which closes before it removes. The link outlasts a call, so
 * replies that nobody will take are discarded.
 */
#include "session/sftp_upload.h"

#include <sys/stat.h>

#include <QFile>
#include <QRandomGenerator>
#include <map>
#include <vector>

#include "common/console.h"
#include "session/sftp/sftp_link.h"

using namespace SftpCodec;

namespace {

// ".NAME.KIND-XXXXXXXX" next to the target.
QByteArray _side_path(const QByteArray& target, const char* kind) {
    // The slash stays with the directory part, so "/srv/a.txt" gives "/srv/.a.txt.part-0012ab34".
    // Without a slash lastIndexOf gives -1, the directory is empty and the path stays relative.
    const int slash = target.lastIndexOf('/');
    const QByteArray directory = target.left(slash + 1);
    const QByteArray name = target.mid(slash + 1);
    // 32 random bits as eight hex digits; the padding turns 12ab34 into 0012ab34.
    const QByteArray tag =
        QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
    return directory + '.' + name + '.' + kind + '-' + tag;
}

QByteArray _path_body(const QByteArray& path) {
    // A handle is a string on the wire just as a path is, so _upload() builds its handle requests
    // with this too.
    QByteArray body;
    put_string(&body, path);
    return body;
}

QByteArray _two_paths(const QByteArray& from, const QByteArray& to) {
    QByteArray body = _path_body(from);
    put_string(&body, to);
    return body;
}

bool _is_ok(const Reply& reply) {
    // Fits requests answered by a bare status, such as write, close, rename and remove; a handle
    // or attributes reply counts as not ok.
    return reply.type == kStatus && reply.status == kOk;
}

QString _reply_error(const Reply& reply) {
    return reply.type == kStatus ? status_text(reply) : QStringLiteral("SFTP回复格式错误");
}

QString _text(const QByteArray& path) {
    return QString::fromUtf8(path);
}

// One upload's state over its link.
class UploadJob {
public:
    UploadJob(SftpLink* link, const QByteArray& target) : m_link(*link), m_target(target) {}

    // A request and its reply; false with error when the link fails.
    bool call(uint8_t type, const QByteArray& body, Reply* reply, QString* error) {
        // True says only that a reply came; whether the server agreed is for the caller to test
        // with _is_ok().
        return m_link.await(m_link.send(type, body), reply, error);
    }

    // Puts the complete temporary file in place of the target.
    bool put_in_place(const QByteArray& temporary, bool replaces_file, bool* keep_temporary,
                      QString* error) {
        Reply reply;
        // One rename is enough when the server can replace the target atomically, or when no
        // regular file stands there to be preserved.
        if (m_link.client().posix_rename() || !replaces_file) {
            const bool ok = m_link.client().posix_rename()
                                ? call(
                                      kExtended,
                                      [&] {
                                          QByteArray body = _path_body("posix-rename@openssh.com");
                                          put_string(&body, temporary);
                                          put_string(&body, m_target);
                                          return body;
                                      }(),
                                      &reply, error)
                                : call(kRename, _two_paths(temporary, m_target), &reply, error);
            if (ok && !_is_ok(reply)) *error = _reply_error(reply);
            return ok && _is_ok(reply);
        }
        // Without an atomic rename the old file is never removed before the
        // new one is in place.
        const QByteArray aside = _side_path(m_target, "old");
        if (!call(kRename, _two_paths(m_target, aside), &reply, error)) return false;
        if (!_is_ok(reply)) {
            *error =
                QStringLiteral("无法移开原文件 %1：%2").arg(_text(m_target), _reply_error(reply));
            return false;
        }
        // The target name is vacant from here until the next rename succeeds, so a failure must
        // first try to move the old file back.
        QString why;
        if (!call(kRename, _two_paths(temporary, m_target), &reply, &why) || !_is_ok(reply)) {
            // An empty why means that the link worked and the server refused; the reason is then
            // in its reply.
            if (why.isEmpty()) why = _reply_error(reply);
            // Putting back uses its own reply and error, so the reason for the first failure
            // survives for the message. If this fails too, both files stay under their side names
            // and the caller must not delete the new one.
            Reply back;
            QString ignored;
            if (call(kRename, _two_paths(aside, m_target), &back, &ignored) && _is_ok(back)) {
                *error = QStringLiteral("无法把新文件移到 %1：%2；原文件已放回原处")
                             .arg(_text(m_target), why);
            } else {
                *keep_temporary = true;
                *error = QStringLiteral("无法把新文件移到 %1：%2；原文件现在是 %3，新文件是 %4")
                             .arg(_text(m_target), why, _text(aside), _text(temporary));
            }
            return false;
        }
        QString why_not;
        // The new file is already in place, so a leftover old copy is only reported and the upload
        // still counts as done.
        if (!call(kRemove, _path_body(aside), &reply, &why_not) || !_is_ok(reply)) {
            if (why_not.isEmpty()) why_not = _reply_error(reply);
            console_line(QStringLiteral("已上传到 %1，但旧文件 %2 未能删除：%3")
                             .arg(_text(m_target), _text(aside), why_not));
        }
        return true;
    }

private:
    SftpLink& m_link;
    QByteArray m_target;
};

}  // namespace

SftpUpload::SftpUpload() = default;

SftpUpload::~SftpUpload() = default;

bool SftpUpload::upload(const std::shared_ptr<SshSession>& session, const QString& local_path,
                        const QString& remote_path,
                        const std::function<void(qint64 bytes_done)>& progress,
                        const std::atomic<bool>* cancel, QString* error) {
    if (m_link && (m_link->session() != session || m_link->broken() || m_link->cancelled()))
        m_link.reset();
    if (!m_link) {
        m_link = std::make_unique<SftpLink>(session, cancel);
        if (!m_link->open(error)) {
            if (m_link->cancelled()) *error = QStringLiteral("上传已取消");
            m_link.reset();
            return false;
        }
    }
    // A kept link was opened with an earlier upload's flag, so this call's flag is set before any
    // request goes out.
    m_link->set_cancel(cancel);
    const bool ok = _upload(*m_link, local_path, remote_path, progress, error);
    // After a cancel or a broken link the channel is never used again.
    if (m_link->broken() || m_link->cancelled()) m_link.reset();
    return ok;
}

bool SftpUpload::_upload(SftpLink& link, const QString& local_path, const QString& remote_path,
                         const std::function<void(qint64 bytes_done)>& progress, QString* error) {
    QFile local(local_path);
    if (!local.open(QIODevice::ReadOnly)) {
        *error = local.errorString();
        return false;
    }
    // Read through the open descriptor, so the mode belongs to the file being sent even if its
    // path is renamed meanwhile.
    struct stat local_status {};
    const int local_mode =
        ::fstat(local.handle(), &local_status) == 0 ? static_cast<int>(local_status.st_mode) : 0644;
    const QByteArray target = remote_path.toUtf8();
    const QByteArray temporary = _side_path(target, "part");
    const QString cancelled_text = QStringLiteral("上传已取消");

    UploadJob job(&link, target);

    // The target's permissions (if it exists) and the temporary file, in one
    // round trip.
    QByteArray open_body = _path_body(temporary);
    // Exclusive creation makes the open fail if the random name is already taken, so no existing
    // file is overwritten.
    put_u32(&open_body, kOpenWrite | kOpenCreate | kOpenTruncate | kOpenExclusive);
    put_permissions(&open_body, 0600);
    // Both requests leave before either reply is awaited. The stat may be answered with an error:
    // a missing target merely leaves replaces_file false.
    const uint32_t stat_id = link.send(kStat, _path_body(target));
    const uint32_t open_id = link.send(kOpen, open_body);
    Reply stat_reply;
    Reply open_reply;
    if (!link.await(stat_id, &stat_reply, error) || !link.await(open_id, &open_reply, error)) {
        // The open may have been done: the clean-up below removes the file.
    } else if (open_reply.type != kHandle) {
        *error = _reply_error(open_reply);
        // The server refused the open, so there is no temporary file of this upload to remove and
        // the clean-up is skipped.
        return false;
    }
    // Only a regular file is replaced; anything else in the way makes the
    // rename fail.
    const bool replaces_file = stat_reply.type == kAttrs && stat_reply.attributes.has_permissions &&
                               S_ISREG(stat_reply.attributes.permissions);
    // The mask drops the file type along with the special bits: a target of 0104755 yields 0755.
    const int final_mode =
        (replaces_file ? static_cast<int>(stat_reply.attributes.permissions) : local_mode) & 0777;
    // Empty when a wait above failed; the write loop and the finish are then skipped and control
    // runs on to the clean-up.
    const QByteArray handle = open_reply.handle;
    QByteArray handle_body = _path_body(handle);

    // The writes: a new request whenever libssh has taken the previous ones,
    // up to kMaxInFlight unanswered.
    std::map<uint32_t, int> in_flight;
    std::vector<char> chunk(kRequestSize);
    // offset counts the bytes sent, done those acknowledged. A 150000-byte file goes out as 65536,
    // 65536 and 18928 bytes at offsets 0, 65536 and 131072.
    quint64 offset = 0;
    qint64 done = 0;
    bool at_end = false;
    uint32_t close_id = 0;
    QString failure;
    while (!handle.isEmpty() && failure.isEmpty() && !link.cancelled() && !link.broken()) {
        while (!at_end && failure.isEmpty() && link.client().output_size() == 0 &&
               in_flight.size() < static_cast<size_t>(kMaxInFlight)) {
            const qint64 n = local.read(chunk.data(), kRequestSize);
            if (n < 0) {
                failure = local.errorString();
                break;
            }
            // An empty local file gets here on the first pass: no write is sent, and the mode and
            // close alone complete it.
            if (n == 0) {
                at_end = true;
                break;
            }
            QByteArray body;
            // The 16 extra bytes cover two 4-byte string lengths and the 8-byte offset.
            body.reserve(static_cast<int>(handle.size() + n + 16));
            put_string(&body, handle);
            put_u64(&body, offset);
            put_string(&body, chunk.data(), static_cast<int>(n));
            const uint32_t id = link.send(kWrite, body);
            if (id == 0) {
                failure = link.broken() ? link.error() : QStringLiteral("SFTP请求过多");
                break;
            }
            // The size is kept by id because a status reply carries no byte count.
            in_flight[id] = static_cast<int>(n);
            offset += static_cast<quint64>(n);
            // Handed over at once, so that the next one waits only for the window.
            if (!link.turn(false, &failure)) break;
        }
        // close_id also marks this step as done, so later passes that only collect replies do not
        // send the close again.
        if (at_end && close_id == 0 && failure.isEmpty()) {
            // The final mode and the close follow the last write without
            // waiting for the writes' replies: a server handles the requests
            // on one handle in order. A server that refuses the mode leaves
            // the file 0600, which loses nothing.
            QByteArray mode_body = handle_body;
            put_permissions(&mode_body, final_mode);
            link.send(kFsetstat, mode_body, /*keep_reply=*/false);
            close_id = link.send(kClose, handle_body);
            if (close_id == 0)
                failure = link.broken() ? link.error() : QStringLiteral("SFTP请求过多");
        }
        if (!failure.isEmpty() || (at_end && in_flight.empty())) break;
        // Replies the last turns brought are used before any wait, so that
        // the next writes go out at once.
        const size_t owed = in_flight.size();
        const qint64 before = done;
        for (auto it = in_flight.begin(); it != in_flight.end();) {
            Reply reply;
            if (!link.client().take(it->first, &reply)) {
                ++it;
                continue;
            }
            if (!_is_ok(reply)) {
                // The first refusal is the one reported; the sweep goes on, so other replies
                // already here are taken too.
                if (failure.isEmpty()) failure = _reply_error(reply);
            } else {
                done += it->second;
            }
            it = in_flight.erase(it);
        }
        if (done != before && progress) progress(done);
        // Waits only when the sweep took nothing. A taken reply has made room in the window, so
        // the loop goes back to writing first.
        if (in_flight.size() == owed && !link.turn(true, &failure)) break;
    }
    for (const auto& request : in_flight) link.client().discard(request.first);

    bool keep_temporary = false;
    if (failure.isEmpty() && !link.cancelled() && !link.broken() && !handle.isEmpty()) {
        Reply closed;
        // A server may report a delayed write error only at the close, so renaming before this
        // reply could replace a good file with an incomplete one.
        if (link.await(close_id, &closed, &failure) && !_is_ok(closed))
            failure = _reply_error(closed);
        if (failure.isEmpty() &&
            job.put_in_place(temporary, replaces_file, &keep_temporary, &failure))
            return true;
        if (failure.isEmpty()) failure = link.error();
    }
    if (link.cancelled()) failure = cancelled_text;
    if (failure.isEmpty()) failure = link.error();
    *error = failure;

    // Clean-up: the temporary file goes if the server still answers soon.
    if (!keep_temporary) {
        bool removed = false;
        if (!link.broken()) {
            // A close already sent only needs its reply dropped; otherwise the handle is closed
            // here, before the remove, so that it does not stay open on a link the next upload may
            // share.
            if (close_id != 0)
                link.client().discard(close_id);
            else if (!handle.isEmpty())
                link.send(kClose, handle_body, /*keep_reply=*/false);
            Reply reply;
            QString ignored;
            // "No such file" counts as removed: after a failed wait the open may never have been
            // carried out.
            removed = link.await(link.send(kRemove, _path_body(temporary)), &reply, &ignored,
                                 kCleanupWaitMs) &&
                      (_is_ok(reply) || reply.status == kNoSuchFile);
        }
        if (!removed)
            console_line(QStringLiteral("服务器上可能留下了临时文件 %1").arg(_text(temporary)));
    }
    return false;
}

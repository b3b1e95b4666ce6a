#include "session/sftp_upload.h"

#include <poll.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>
#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace {

// SFTP version 3 packet types and status codes.
enum : uint8_t {
    kFxpInit = 1,
    kFxpVersion = 2,
    kFxpOpen = 3,
    kFxpClose = 4,
    kFxpWrite = 6,
    kFxpFsetstat = 10,
    kFxpRemove = 13,
    kFxpStat = 17,
    kFxpRename = 18,
    kFxpStatus = 101,
    kFxpHandle = 102,
    kFxpAttrs = 105,
    kFxpExtended = 200,
};
constexpr uint32_t kFxOk = 0;
constexpr uint32_t kFxfWrite = 0x02;
constexpr uint32_t kFxfCreat = 0x08;
constexpr uint32_t kFxfTrunc = 0x10;
constexpr uint32_t kFxfExcl = 0x20;
constexpr uint32_t kAttrSize = 0x01;
constexpr uint32_t kAttrUidGid = 0x02;
constexpr uint32_t kAttrPermissions = 0x04;

// Longest wait with the lock released. Another thread reading the same
// session may take our replies off the socket while we wait, so it is short.
constexpr int kWaitMs = 5;
// A server that sends nothing for this long while answers are owed is given
// up on, as a blocking libssh call would be after the login.
constexpr qint64 kStallLimitMs = 10000;
// Replies we accept: a status, a handle or attributes are small.
constexpr uint32_t kMaxReply = 256 * 1024;
// Bytes handed to libssh per call at most.
constexpr uint32_t kMaxWrite = 256 * 1024;

QString _closed_text() {
    return QStringLiteral("SFTP会话已关闭");
}

QString _stalled_text() {
    return QStringLiteral("服务器没有响应");
}

QString _interrupted_text() {
    return QStringLiteral("连接已关闭");
}

void _put_u32(QByteArray* out, uint32_t value) {
    char bytes[4];
    qToBigEndian(value, bytes);
    out->append(bytes, 4);
}

void _put_u64(QByteArray* out, quint64 value) {
    char bytes[8];
    qToBigEndian(value, bytes);
    out->append(bytes, 8);
}

void _put_string(QByteArray* out, const char* data, int size) {
    _put_u32(out, static_cast<uint32_t>(size));
    out->append(data, size);
}

void _put_string(QByteArray* out, const QByteArray& bytes) {
    _put_string(out, bytes.constData(), bytes.size());
}

// Reads fields of a reply; a field past the end leaves ok() false.
class Reader {
public:
    Reader(const char* data, int size) : m_data(data), m_size(size) {}
    bool ok() const { return m_ok; }
    bool at_end() const { return m_pos >= m_size; }
    uint8_t u8() {
        if (!_need(1)) return 0;
        return static_cast<uint8_t>(m_data[m_pos++]);
    }
    uint32_t u32() {
        if (!_need(4)) return 0;
        const uint32_t value = qFromBigEndian<quint32>(m_data + m_pos);
        m_pos += 4;
        return value;
    }
    quint64 u64() {
        if (!_need(8)) return 0;
        const quint64 value = qFromBigEndian<quint64>(m_data + m_pos);
        m_pos += 8;
        return value;
    }
    QByteArray string() {
        const uint32_t size = u32();
        if (!_need(static_cast<qint64>(size))) return {};
        QByteArray value(m_data + m_pos, static_cast<int>(size));
        m_pos += static_cast<int>(size);
        return value;
    }

private:
    bool _need(qint64 n) {
        if (m_ok && n <= m_size - m_pos) return true;
        m_ok = false;
        return false;
    }
    const char* m_data;
    int m_size;
    int m_pos = 0;
    bool m_ok = true;
};

struct Reply {
    uint8_t type = 0;
    uint32_t status = kFxOk;
    QString message;    // of a status, the server's text
    QByteArray handle;  // of a handle reply
    bool has_permissions = false;
    uint32_t permissions = 0;  // of an attributes reply
};

QString _status_text(const Reply& reply) {
    const QString text = reply.message.isEmpty() ? QStringLiteral("SFTP错误") : reply.message;
    return QStringLiteral("%1 (SFTP %2)").arg(text).arg(reply.status);
}

// ".NAME.part-XXXXXXXX" next to the target.
QByteArray _temporary_path(const QByteArray& target) {
    const int slash = target.lastIndexOf('/');
    const QByteArray directory = target.left(slash + 1);
    const QByteArray name = target.mid(slash + 1);
    const QByteArray tag =
        QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
    return directory + '.' + name + ".part-" + tag;
}

QByteArray _string_body(const QByteArray& path) {
    QByteArray body;
    _put_string(&body, path);
    return body;
}

}  // namespace

// The SFTP channel and the bytes going each way. The channel is created and
// freed here, under the session's lock; if the session is closed first, libssh
// frees it with the session, and the closed session (a null ssh_session inside
// locked()) tells us never to touch it again.
class SftpUploadLink {
public:
    explicit SftpUploadLink(std::shared_ptr<SshSession> session) : m_session(std::move(session)) {
        m_quiet.start();
    }
    // The server's silence is counted from now (a new piece of work).
    void expect_answers() { m_quiet.restart(); }
    ~SftpUploadLink() { close(); }
    Q_DISABLE_COPY(SftpUploadLink)

    // Opens the channel, starts the subsystem and exchanges versions.
    bool open(const std::atomic<bool>* cancel, QString* error);
    bool posix_rename() const { return m_posix_rename; }
    const std::shared_ptr<SshSession>& session() const { return m_session; }
    // The channel failed or the session ended: not to be used again.
    bool broken() const { return m_broken; }

    // Queues a request and returns its id.
    uint32_t send(uint8_t type, const QByteArray& body);
    // Request bytes not yet taken by libssh (the channel's window is full).
    int unsent() const { return m_out.size() - m_out_pos; }

    // One turn without waiting: hands libssh what the window allows and takes
    // what has arrived. False once the channel or the session is gone.
    bool turn(bool* moved, QString* error);
    // The reply to id if it has come.
    bool take(uint32_t id, Reply* reply);
    // Any reply that has come, with its id.
    bool take_any(uint32_t* id, Reply* reply);
    // Turns and waits until the reply to id has come.
    bool await(uint32_t id, Reply* reply, QString* error);
    // Waits briefly, with the lock released, for the socket.
    void wait();
    void close();

private:
    bool _open_channel(const std::atomic<bool>* cancel, QString* error);
    bool _parse(QString* error);

    std::shared_ptr<SshSession> m_session;
    ssh_channel m_channel = nullptr;
    int m_fd = -1;
    bool m_output_pending = false;
    bool m_posix_rename = false;
    bool m_broken = false;
    bool m_have_version = false;
    uint32_t m_next_id = 1;
    QByteArray m_out;
    int m_out_pos = 0;
    QByteArray m_in;
    std::vector<char> m_buffer = std::vector<char>(64 * 1024);
    std::map<uint32_t, Reply> m_replies;
    QElapsedTimer m_quiet;  // since the server last sent anything
};

bool SftpUploadLink::_open_channel(const std::atomic<bool>* cancel, QString* error) {
    const bool created = m_session->locked([&](ssh_session session) {
        if (session == nullptr) return false;
        m_channel = ssh_channel_new(session);
        if (m_channel == nullptr) *error = m_session->error_locked(QStringLiteral("无法创建通道"));
        return m_channel != nullptr;
    });
    if (!created) {
        if (error->isEmpty()) *error = _interrupted_text();
        return false;
    }
    // Opening and starting the subsystem are driven without blocking, so the
    // waits for the server's answers happen with the lock released.
    bool subsystem = false;
    for (;;) {
        QString failure;
        const int rc = m_session->locked([&](ssh_session session) {
            if (session == nullptr) return SSH_ERROR;
            ssh_set_blocking(session, 0);
            const int result = subsystem ? ssh_channel_request_subsystem(m_channel, "sftp")
                                         : ssh_channel_open_session(m_channel);
            ssh_set_blocking(session, 1);
            if (result == SSH_ERROR)
                failure = m_session->error_locked(QStringLiteral("无法打开SFTP通道"));
            if (result == SSH_OK) m_fd = ssh_get_fd(session);
            return result;
        });
        if (rc == SSH_OK && subsystem) return true;
        if (rc == SSH_OK) {
            subsystem = true;
            continue;
        }
        if (rc != SSH_AGAIN) {
            *error = failure.isEmpty() ? _interrupted_text() : failure;
            return false;
        }
        if (m_session->interrupted() || (cancel != nullptr && cancel->load())) {
            *error = _interrupted_text();
            return false;
        }
        if (m_quiet.elapsed() > kStallLimitMs) {
            *error = _stalled_text();
            return false;
        }
        m_session->wait_readable(kWaitMs);
    }
}

bool SftpUploadLink::open(const std::atomic<bool>* cancel, QString* error) {
    m_quiet.restart();
    if (!_open_channel(cancel, error)) return false;
    QByteArray init;
    _put_u32(&init, 5);
    init.append(static_cast<char>(kFxpInit));
    _put_u32(&init, 3);
    m_out += init;
    while (!m_have_version) {
        bool moved = false;
        if (!turn(&moved, error)) return false;
        if (m_have_version) break;
        if (m_session->interrupted()) {
            *error = _interrupted_text();
            return false;
        }
        if (!moved) wait();
    }
    return true;
}

uint32_t SftpUploadLink::send(uint8_t type, const QByteArray& body) {
    const uint32_t id = m_next_id++;
    _put_u32(&m_out, static_cast<uint32_t>(body.size()) + 5);
    m_out.append(static_cast<char>(type));
    _put_u32(&m_out, id);
    m_out += body;
    return id;
}

bool SftpUploadLink::turn(bool* moved, QString* error) {
    enum { kGoing, kEnded, kClosed };
    bool got = false;
    const int state = m_session->locked([&](ssh_session session) -> int {
        if (session == nullptr || m_channel == nullptr) return kClosed;
        ssh_set_blocking(session, 0);
        int result = kGoing;
        // Only what the window allows: libssh would otherwise wait for the
        // window, and for the socket, with the lock held.
        while (m_out_pos < m_out.size()) {
            const uint32_t window = ssh_channel_window_size(m_channel);
            if (window == 0) break;
            const uint32_t n = std::min<uint32_t>(
                {static_cast<uint32_t>(m_out.size() - m_out_pos), window, kMaxWrite});
            const int written = ssh_channel_write(m_channel, m_out.constData() + m_out_pos, n);
            if (written == SSH_ERROR) {
                result = kEnded;
                break;
            }
            if (written <= 0) break;
            m_out_pos += written;
            *moved = true;
        }
        if (result == kGoing) m_output_pending = ssh_blocking_flush(session, 0) == SSH_AGAIN;
        while (result == kGoing) {
            const int n = ssh_channel_read_nonblocking(m_channel, m_buffer.data(),
                                                       static_cast<uint32_t>(m_buffer.size()), 0);
            if (n > 0) {
                m_in.append(m_buffer.data(), n);
                got = true;
                continue;
            }
            if (n < 0 || !ssh_channel_is_open(m_channel) || ssh_channel_is_eof(m_channel))
                result = kEnded;
            break;
        }
        if (result == kEnded) {
            *error = ssh_is_connected(session) ? _closed_text()
                                               : m_session->error_locked(_closed_text());
        }
        ssh_set_blocking(session, 1);
        return result;
    });
    if (m_out_pos == m_out.size()) {
        m_out.clear();
        m_out_pos = 0;
    } else if (m_out_pos > 4 * 1024 * 1024) {
        m_out.remove(0, m_out_pos);
        m_out_pos = 0;
    }
    if (got) {
        *moved = true;
        m_quiet.restart();
        m_session->acknowledge_promptly();
    }
    if (state == kGoing && m_quiet.elapsed() > kStallLimitMs) {
        m_broken = true;
        *error = _stalled_text();
        return false;
    }
    if (state != kGoing && m_session->interrupted()) {
        m_broken = true;
        *error = _interrupted_text();
        return false;
    }
    if (state == kClosed) {
        m_broken = true;
        *error = _closed_text();
        return false;
    }
    // Replies that came before the channel ended still count.
    if (!_parse(error) || state != kGoing) m_broken = true;
    return !m_broken;
}

bool SftpUploadLink::_parse(QString* error) {
    int pos = 0;
    bool ok = true;
    while (m_in.size() - pos >= 4) {
        const uint32_t length = qFromBigEndian<quint32>(m_in.constData() + pos);
        if (length < 1 || length > kMaxReply) {
            ok = false;
            break;
        }
        if (static_cast<quint64>(m_in.size() - pos - 4) < length) break;
        Reader in(m_in.constData() + pos + 4, static_cast<int>(length));
        pos += 4 + static_cast<int>(length);
        Reply reply;
        reply.type = in.u8();
        if (reply.type == kFxpVersion) {
            in.u32();
            while (in.ok() && !in.at_end()) {
                const QByteArray name = in.string();
                const QByteArray data = in.string();
                if (in.ok() && name == "posix-rename@openssh.com" && data == "1")
                    m_posix_rename = true;
            }
            m_have_version = true;
            continue;
        }
        const uint32_t id = in.u32();
        if (reply.type == kFxpStatus) {
            reply.status = in.u32();
            const QByteArray message = in.string();
            reply.message = QString::fromUtf8(message.constData(), message.size());
        } else if (reply.type == kFxpHandle) {
            reply.handle = in.string();
        } else if (reply.type == kFxpAttrs) {
            const uint32_t flags = in.u32();
            if (flags & kAttrSize) in.u64();
            if (flags & kAttrUidGid) {
                in.u32();
                in.u32();
            }
            if (flags & kAttrPermissions) {
                reply.permissions = in.u32();
                reply.has_permissions = true;
            }
        }
        if (!in.ok()) {
            ok = false;
            break;
        }
        m_replies[id] = reply;
    }
    m_in.remove(0, pos);
    if (!ok) *error = QStringLiteral("SFTP回复格式错误");
    return ok;
}

bool SftpUploadLink::take(uint32_t id, Reply* reply) {
    const auto it = m_replies.find(id);
    if (it == m_replies.end()) return false;
    *reply = it->second;
    m_replies.erase(it);
    return true;
}

bool SftpUploadLink::take_any(uint32_t* id, Reply* reply) {
    if (m_replies.empty()) return false;
    *id = m_replies.begin()->first;
    *reply = m_replies.begin()->second;
    m_replies.erase(m_replies.begin());
    return true;
}

bool SftpUploadLink::await(uint32_t id, Reply* reply, QString* error) {
    for (;;) {
        if (take(id, reply)) return true;
        bool moved = false;
        if (!turn(&moved, error)) return take(id, reply);
        if (take(id, reply)) return true;
        if (m_session->interrupted()) {
            m_broken = true;
            *error = _interrupted_text();
            return false;
        }
        if (!moved) wait();
    }
}

void SftpUploadLink::wait() {
    if (m_output_pending && m_fd >= 0) {
        pollfd writable{m_fd, POLLOUT, 0};
        m_session->wait_with(&writable, 1, true, kWaitMs);
    } else {
        m_session->wait_readable(kWaitMs);
    }
}

void SftpUploadLink::close() {
    m_session->locked([&](ssh_session session) {
        if (session != nullptr && m_channel != nullptr) {
            // The server ends its side on EOF; the close follows without
            // waiting for it.
            if (ssh_channel_is_open(m_channel)) {
                ssh_set_blocking(session, 0);
                ssh_channel_send_eof(m_channel);
                ssh_channel_close(m_channel);
                ssh_set_blocking(session, 1);
            }
            ssh_channel_free(m_channel);
        }
        m_channel = nullptr;
    });
}

SftpUpload::SftpUpload() = default;

SftpUpload::~SftpUpload() = default;

bool SftpUpload::upload(const std::shared_ptr<SshSession>& session, const QString& local_path,
                        const QString& remote_path,
                        const std::function<void(qint64 bytes_done)>& progress,
                        const std::atomic<bool>* cancel, QString* error) {
    QFile local(local_path);
    if (!local.open(QIODevice::ReadOnly)) {
        *error = local.errorString();
        return false;
    }
    const QByteArray target = remote_path.toUtf8();
    const QByteArray temporary = _temporary_path(target);

    if (!m_link || m_link->session() != session || m_link->broken()) {
        m_link = std::make_unique<SftpUploadLink>(session);
        if (!m_link->open(cancel, error)) {
            m_link.reset();
            return false;
        }
    }
    SftpUploadLink& link = *m_link;
    link.expect_answers();

    // The target's permissions (if it exists) and the temporary file, in one
    // round trip. The new file takes over the old one's permissions.
    const uint32_t stat_id = link.send(kFxpStat, _string_body(target));
    QByteArray open_body = _string_body(temporary);
    _put_u32(&open_body, kFxfWrite | kFxfCreat | kFxfTrunc | kFxfExcl);
    _put_u32(&open_body, kAttrPermissions);
    _put_u32(&open_body, 0644);
    const uint32_t open_id = link.send(kFxpOpen, open_body);
    Reply stat_reply;
    Reply open_reply;
    if (!link.await(stat_id, &stat_reply, error) || !link.await(open_id, &open_reply, error))
        return false;
    if (open_reply.type != kFxpHandle) {
        *error = _status_text(open_reply);
        return false;
    }
    const QByteArray handle = open_reply.handle;
    const bool keep_permissions = stat_reply.type == kFxpAttrs && stat_reply.has_permissions &&
                                  S_ISREG(stat_reply.permissions);

    // The writes: a new request whenever libssh has taken the previous ones,
    // up to kMaxInFlight unanswered. The close follows the last write without
    // waiting for the writes' replies: a server handles the requests on one
    // handle in order.
    std::map<uint32_t, int> in_flight;
    std::vector<char> chunk(kRequestSize);
    quint64 offset = 0;
    qint64 done = 0;
    bool at_end = false;
    bool cancelled = false;
    QString failure;
    uint32_t close_id = 0;
    bool closed = false;
    Reply close_reply;
    for (;;) {
        while (!at_end && !cancelled && failure.isEmpty() && link.unsent() == 0 &&
               in_flight.size() < static_cast<size_t>(kMaxInFlight)) {
            if (cancel != nullptr && cancel->load()) {
                cancelled = true;
                break;
            }
            const qint64 n = local.read(chunk.data(), kRequestSize);
            if (n < 0) {
                failure = local.errorString();
                break;
            }
            if (n == 0) {
                at_end = true;
                break;
            }
            QByteArray body;
            body.reserve(static_cast<int>(handle.size() + n + 16));
            _put_string(&body, handle);
            _put_u64(&body, offset);
            _put_string(&body, chunk.data(), static_cast<int>(n));
            in_flight[link.send(kFxpWrite, body)] = static_cast<int>(n);
            offset += static_cast<quint64>(n);
            // Hand it over at once so that the next one waits only for the window.
            bool moved = false;
            if (!link.turn(&moved, error)) return false;
        }
        if (close_id == 0 && (at_end || cancelled || !failure.isEmpty())) {
            if (at_end && !cancelled && failure.isEmpty() && keep_permissions) {
                QByteArray body;
                _put_string(&body, handle);
                _put_u32(&body, kAttrPermissions);
                _put_u32(&body, stat_reply.permissions & 07777);
                link.send(kFxpFsetstat, body);  // best effort, as a copy keeps what it can
            }
            close_id = link.send(kFxpClose, _string_body(handle));
        }
        bool moved = false;
        if (!link.turn(&moved, error)) return false;
        const qint64 before = done;
        uint32_t id = 0;
        Reply reply;
        while (link.take_any(&id, &reply)) {
            if (id == close_id) {
                close_reply = reply;
                closed = true;
                continue;
            }
            const auto it = in_flight.find(id);
            if (it == in_flight.end()) continue;
            if (reply.type != kFxpStatus || reply.status != kFxOk) {
                if (failure.isEmpty()) failure = _status_text(reply);
            } else {
                done += it->second;
            }
            in_flight.erase(it);
        }
        if (done != before && progress) progress(done);
        if (session->interrupted()) {
            m_link.reset();
            *error = _interrupted_text();
            return false;
        }
        if (in_flight.empty() && closed) break;
        if (!moved && done == before) link.wait();
    }
    const bool complete = at_end && !cancelled && failure.isEmpty();
    if (complete && (close_reply.type != kFxpStatus || close_reply.status != kFxOk))
        failure = _status_text(close_reply);

    if (failure.isEmpty() && !cancelled) {
        Reply renamed;
        if (link.posix_rename()) {
            QByteArray body;
            _put_string(&body, QByteArrayLiteral("posix-rename@openssh.com"));
            _put_string(&body, temporary);
            _put_string(&body, target);
            if (!link.await(link.send(kFxpExtended, body), &renamed, error)) return false;
        } else {
            // Without posix-rename a rename onto an existing name fails.
            Reply removed;
            if (!link.await(link.send(kFxpRemove, _string_body(target)), &removed, error))
                return false;
            QByteArray body = _string_body(temporary);
            _put_string(&body, target);
            if (!link.await(link.send(kFxpRename, body), &renamed, error)) return false;
        }
        if (renamed.type == kFxpStatus && renamed.status == kFxOk) return true;
        failure = _status_text(renamed);
    }

    Reply removed;
    QString ignored;
    link.await(link.send(kFxpRemove, _string_body(temporary)), &removed, &ignored);
    *error = cancelled ? QStringLiteral("上传已取消") : failure;
    return false;
}

/*
 * Frames outgoing SFTP requests and matches incoming packets to them by id. The constructor queues
 * the version exchange, and send() refuses until feed() has parsed the server's answer. After that
 * send() notes each id in m_outstanding, _parse() moves a wanted reply to m_replies, and take() or
 * discard() removes it. m_owed_since_ms restarts with each accepted packet; a missed deadline
 * becomes a failure only when check() is called.
 */
#include "session/sftp/sftp_client.h"

#include <QtEndian>

using namespace SftpCodec;

SftpClient::SftpClient(qint64 now_ms) {
    m_out = init_packet(3);
    m_owed_since_ms = now_ms;
}

void SftpClient::_fail(Failure failure, const QString& error) {
    // The first reason is kept. Replies already in m_replies are not cleared, so take() can still
    // fetch them.
    if (m_failure != Failure::None) return;
    m_failure = failure;
    m_error = error;
    m_outstanding.clear();
    m_in.clear();
}

bool SftpClient::can_send(int body_size) const {
    // 9 is the framing around a body: 4 bytes of length, 1 of type and 4 of id, so a 100-byte body
    // takes 109.
    return m_ready && !failed() && outstanding() < kMaxOutstanding &&
           static_cast<qint64>(output_size()) + body_size + 9 <= kMaxOutput;
}

uint32_t SftpClient::send(uint8_t type, const QByteArray& body, qint64 now_ms, bool keep_reply) {
    if (!can_send(body.size())) return 0;
    const uint32_t id = m_next_id++;
    // 0 is what send() returns for a refusal, so the counter skips it when it wraps.
    if (m_next_id == 0) m_next_id = 1;
    if (m_outstanding.empty()) m_owed_since_ms = now_ms;
    m_outstanding[id] = Outstanding{type, keep_reply};
    if (m_out_pos == m_out.size()) {
        m_out.clear();
        m_out_pos = 0;
    }
    put_u32(&m_out, static_cast<uint32_t>(body.size()) + 5);
    m_out.append(static_cast<char>(type));
    put_u32(&m_out, id);
    m_out += body;
    return id;
}

void SftpClient::output_taken(int bytes) {
    m_out_pos += qBound(0, bytes, output_size());
    if (m_out_pos == m_out.size()) {
        m_out.clear();
        m_out_pos = 0;
    } else if (m_out_pos > 1024 * 1024) {
        // Removing the front shifts the unsent rest, so it is done only once more than 1 MiB has
        // been taken.
        m_out.remove(0, m_out_pos);
        m_out_pos = 0;
    }
}

qint64 SftpClient::deadline_ms() const {
    if (failed() || (m_ready && m_outstanding.empty())) return -1;
    return m_owed_since_ms + kReplyDeadlineMs;
}

bool SftpClient::check(qint64 now_ms) {
    if (failed()) return false;
    const qint64 due = deadline_ms();
    if (due >= 0 && now_ms >= due) _fail(Failure::Timeout, QStringLiteral("服务器没有响应"));
    return !failed();
}

bool SftpClient::feed(const char* data, int size, qint64 now_ms) {
    if (failed()) return false;
    // Never more than one packet's worth is held: complete ones are parsed
    // as soon as they are whole.
    while (size > 0 && !failed()) {
        // Room for one largest packet with its 4-byte length. _parse() leaves behind only an
        // incomplete packet of permitted length, so some room remains each time round.
        const int room = static_cast<int>(kMaxPacket) + 4 - m_in.size();
        const int n = qMin(size, room);
        if (n <= 0) {
            _fail(Failure::Protocol, QStringLiteral("SFTP回复格式错误"));
            break;
        }
        m_in.append(data, n);
        data += n;
        size -= n;
        if (!_parse(now_ms)) break;
    }
    return !failed();
}

bool SftpClient::_parse(qint64 now_ms) {
    int pos = 0;
    while (m_in.size() - pos >= 4) {
        const uint32_t length = qFromBigEndian<quint32>(m_in.constData() + pos);
        if (length < 5 || length > kMaxPacket) {
            _fail(Failure::Protocol, QStringLiteral("SFTP回复格式错误：长度 %1").arg(length));
            return false;
        }
        if (static_cast<quint64>(m_in.size() - pos - 4) < length) break;
        const char* body = m_in.constData() + pos + 4;
        pos += 4 + static_cast<int>(length);
        if (!m_ready) {
            if (!decode_version(body, static_cast<int>(length), &m_version) ||
                m_version.version < 3) {
                _fail(Failure::Protocol, QStringLiteral("SFTP版本交换失败"));
                return false;
            }
            m_ready = true;
            m_owed_since_ms = now_ms;
            continue;
        }
        Reply reply;
        QString error;
        if (!decode_reply(body, static_cast<int>(length), &reply, &error)) {
            _fail(Failure::Protocol, error);
            return false;
        }
        const auto it = m_outstanding.find(reply.id);
        if (it == m_outstanding.end()) {
            _fail(Failure::Protocol,
                  QStringLiteral("SFTP回复的编号 %1 不对应任何请求").arg(reply.id));
            return false;
        }
        const bool keep = it->second.keep_reply;
        m_outstanding.erase(it);
        m_owed_since_ms = now_ms;
        if (keep) m_replies[reply.id] = std::move(reply);
    }
    m_in.remove(0, pos);
    return true;
}

bool SftpClient::take(uint32_t id, Reply* reply) {
    const auto it = m_replies.find(id);
    if (it == m_replies.end()) return false;
    *reply = std::move(it->second);
    m_replies.erase(it);
    return true;
}

void SftpClient::discard(uint32_t id) {
    m_replies.erase(id);
    const auto it = m_outstanding.find(id);
    // The entry stays so that the late reply still matches an id; erasing it would turn that reply
    // into a protocol failure.
    if (it != m_outstanding.end()) it->second.keep_reply = false;
}

#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <deque>
#include <map>

#include "session/sftp/sftp_codec.h"

// An SFTP version 3 client without I/O: requests become bytes (take them with
// output() and output_taken()), bytes from the server become replies (feed()),
// and the time comes from the caller in milliseconds of any monotonic clock.
// It owns the request ids and what is outstanding, and checks the server:
// a reply whose id is not outstanding, a malformed or oversized packet, or
// 10 s without a reply while one is owed end the client for good (failed()).
// The time a reply is owed is counted from when its request became the oldest
// outstanding one (its sending, or the previous reply, whichever is later),
// so bytes that trickle in without completing a reply keep nothing alive,
// while a slow link whose replies keep coming is fine.
// Bounded: packets from the server up to kMaxPacket, kMaxOutstanding
// requests, unsent bytes up to kMaxOutput (send() refuses beyond). Not
// thread-safe: one thread uses it at a time.
class SftpClient {
public:
    static constexpr uint32_t kMaxPacket = 256 * 1024;
    static constexpr int kMaxOutstanding = 1024;
    static constexpr int kMaxOutput = 8 * 1024 * 1024;
    static constexpr qint64 kReplyDeadlineMs = 10000;

    enum class Failure { None, Protocol, Timeout };

    // Queues the version exchange; now_ms starts the wait for its answer.
    explicit SftpClient(qint64 now_ms);

    bool ready() const { return m_ready; }
    bool posix_rename() const { return m_version.posix_rename; }
    Failure failure() const { return m_failure; }
    bool failed() const { return m_failure != Failure::None; }
    // The reason; the timeout's is "服务器没有响应".
    QString error() const { return m_error; }

    // Queues a request; returns its id, or 0 if the client has failed, the
    // version has not come yet, or the limits would be passed. With
    // keep_reply false its reply is checked and dropped on arrival.
    uint32_t send(uint8_t type, const QByteArray& body, qint64 now_ms, bool keep_reply = true);
    // Whether a request of body_size bytes would be taken now.
    bool can_send(int body_size) const;

    // Bytes to send, in order.
    const char* output() const { return m_out.constData() + m_out_pos; }
    int output_size() const { return m_out.size() - m_out_pos; }
    void output_taken(int bytes);

    // Bytes from the server, in any slices. False once the client has failed.
    bool feed(const char* data, int size, qint64 now_ms);
    // Checks the deadline; false once the client has failed.
    bool check(qint64 now_ms);
    // When the oldest outstanding reply falls due; -1 if none is owed.
    qint64 deadline_ms() const;

    // The reply to id if it has come (it is then forgotten).
    bool take(uint32_t id, SftpCodec::Reply* reply);
    // The reply to id is no longer wanted: dropped now or on arrival.
    void discard(uint32_t id);
    bool has_reply(uint32_t id) const { return m_replies.count(id) != 0; }
    int outstanding() const { return static_cast<int>(m_outstanding.size()); }
    int buffered_input() const { return m_in.size(); }
    int buffered_replies() const { return static_cast<int>(m_replies.size()); }

private:
    void _fail(Failure failure, const QString& error);
    bool _parse(qint64 now_ms);

    struct Outstanding {
        uint8_t type = 0;
        bool keep_reply = true;
    };

    bool m_ready = false;
    SftpCodec::Version m_version;
    Failure m_failure = Failure::None;
    QString m_error;
    uint32_t m_next_id = 1;
    std::map<uint32_t, Outstanding> m_outstanding;
    std::map<uint32_t, SftpCodec::Reply> m_replies;
    // When the oldest request became owed: set when sent with nothing owed,
    // moved on by each reply.
    qint64 m_owed_since_ms = 0;
    QByteArray m_out;
    int m_out_pos = 0;
    QByteArray m_in;
};

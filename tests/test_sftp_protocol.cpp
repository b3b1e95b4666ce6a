/*
 * Plays the server for an SftpClient by feeding it hand-built packets, then checks what it sends,
 * accepts and refuses. The helpers build from the inside out: numbers and strings form a body, and
 * the body gets its length and type in front. Time is passed in as a plain number, so the deadline
 * tests run through a minute without waiting. The tests of replies, deadlines and queued bytes
 * start from Ready, whose client has taken the version answer and is owed replies 1 and 2.
 */
#include <QtTest>

#include "session/sftp/sftp_client.h"

using namespace SftpCodec;

namespace {

QByteArray _u32(uint32_t value) {
    QByteArray out;
    put_u32(&out, value);
    return out;
}

QByteArray _string(const QByteArray& bytes) {
    QByteArray out;
    put_string(&out, bytes);
    return out;
}

// A packet from the server: length, type, then the rest as given.
QByteArray _packet(uint8_t type, const QByteArray& rest) {
    // The length counts the type byte but not its own four bytes: _version(3) has a body of 4, so
    // the field says 5 and the packet takes 9 bytes.
    return _u32(static_cast<uint32_t>(rest.size()) + 1) + char(type) + rest;
}

QByteArray _version(uint32_t version, const QByteArray& extensions = QByteArray()) {
    return _packet(kVersion, _u32(version) + extensions);
}

// With the default message the packet is 25 bytes: length 4, type 1, id 4, code 4, "done" with its
// length 8, and 4 for the empty last string.
QByteArray _status(uint32_t id, uint32_t code, const QByteArray& message = "done") {
    return _packet(kStatus, _u32(id) + _u32(code) + _string(message) + _string(""));
}

// The length field comes to size + 9 (type, id and string length), which the rows at the packet
// limit count on.
QByteArray _data(uint32_t id, int size) {
    return _packet(kData, _u32(id) + _string(QByteArray(size, 'd')));
}

// A client past the version exchange with two requests outstanding (ids 1, 2).
struct Ready {
    SftpClient client{0};
    uint32_t open_id = 0;
    uint32_t read_id = 0;
    Ready() {
        // Drops the client's own version request. The answer must be fed before the two sends,
        // which would otherwise return 0.
        client.output_taken(client.output_size());
        client.feed(_version(3).constData(), _version(3).size(), 0);
        open_id = client.send(kOpen, _string("/root/a"), 0);
        // After the handle a read carries an 8-byte offset and a 4-byte length, here all zero.
        read_id = client.send(kRead, _string("h") + QByteArray(12, '\0'), 0);
    }
};

// The result of feed is ignored, so slices keep coming after a failure; callers look at the
// client's state afterwards.
void _feed_in_slices(SftpClient* client, const QByteArray& bytes, int slice, qint64 now) {
    for (int at = 0; at < bytes.size(); at += slice)
        client->feed(bytes.constData() + at, qMin(slice, bytes.size() - at), now);
}

}  // namespace

// QTest keeps row values in QVariant, which can hold this enum only once it is declared as a
// metatype.
Q_DECLARE_METATYPE(SftpClient::Failure)

class TestSftpProtocol : public QObject {
    Q_OBJECT

private slots:
    void requests_are_encoded();
    void version_exchange_data();
    void version_exchange();
    void server_bytes_data();
    void server_bytes();
    void dropped_reply_is_checked_then_forgotten();
    void deadlines_data();
    void deadlines();
    void outgoing_queue_is_bounded();
};

void TestSftpProtocol::requests_are_encoded() {
    SftpClient client(0);
    // The version request comes first, and nothing else before the answer.
    QCOMPARE(QByteArray(client.output(), client.output_size()),
             QByteArray::fromHex("000000050100000003"));
    // 0 means the request was refused; it uses up no id, as the first accepted one below still
    // gets 1.
    QCOMPARE(client.send(kStat, _string("/x"), 0), 0u);
    client.output_taken(client.output_size());
    QVERIFY(client.feed(_version(3).constData(), _version(3).size(), 0));
    QVERIFY(client.ready());
    QCOMPARE(client.send(kStat, _string("/x"), 0), 1u);
    QCOMPARE(client.send(kStat, _string("/y"), 0), 2u);
    // Each packet is 15 bytes. Its length 0x0b is 11: type 1, id 4, string length 4 and the two
    // bytes of the path.
    QCOMPARE(QByteArray(client.output(), client.output_size()),
             QByteArray::fromHex("0000000b1100000001000000022f78"
                                 "0000000b1100000002000000022f79"));
    // Taking 4 of 30 bytes leaves 26. Both requests stay outstanding, since that count follows the
    // replies owed and not the bytes taken.
    client.output_taken(4);
    QCOMPARE(client.output_size(), 26);
    QCOMPARE(client.outstanding(), 2);
}

void TestSftpProtocol::version_exchange_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<bool>("posix_rename");
    // An extension is a pair of strings, name and value. The value "1" turns posix_rename on; "2"
    // in a later row leaves it off without failing the exchange.
    const QByteArray posix = _string("posix-rename@openssh.com") + _string("1");
    QTest::newRow("version 3") << _version(3) << true << false;
    QTest::newRow("with posix-rename")
        << _version(3, _string("a@b") + _string("x") + posix) << true << true;
    QTest::newRow("posix-rename of another version")
        << _version(3, _string("posix-rename@openssh.com") + _string("2")) << true << false;
    QTest::newRow("newer version") << _version(6) << true << false;
    QTest::newRow("version 2") << _version(2) << false << false;
    // A name without its value spoils the whole answer, even though the version itself is fine.
    QTest::newRow("extension cut short")
        << _version(3, _string("posix-rename@openssh.com")) << false << false;
    QTest::newRow("a status instead") << _status(0, kOk) << false << false;
    QTest::newRow("empty packet") << _u32(0) << false << false;
}

void TestSftpProtocol::version_exchange() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, ready);
    QFETCH(bool, posix_rename);
    SftpClient client(0);
    client.feed(reply.constData(), reply.size(), 0);
    QCOMPARE(client.ready(), ready);
    // Every row is a whole packet, so the client must have decided: it is either ready or failed,
    // never still waiting.
    QCOMPARE(client.failed(), !ready);
    QCOMPARE(client.posix_rename(), posix_rename);
    if (!ready) QCOMPARE(client.send(kStat, _string("/x"), 0), 0u);
}

void TestSftpProtocol::server_bytes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("slice");
    QTest::addColumn<SftpClient::Failure>("failure");
    QTest::addColumn<QList<uint32_t>>("replies");  // ids whose replies are there

    const auto none = SftpClient::Failure::None;
    const auto protocol = SftpClient::Failure::Protocol;
    // server_bytes recognises these rows by the status at the front and then checks the contents
    // of both replies too.
    const QByteArray both = _status(1, kNoSuchFile, "No such file") + _data(2, 65536);
    // The same bytes arrive in one piece, singly and in sevens; where the stream is cut must not
    // change the result.
    QTest::newRow("two replies at once") << both << both.size() << none << QList<uint32_t>{1, 2};
    QTest::newRow("two replies a byte at a time") << both << 1 << none << QList<uint32_t>{1, 2};
    QTest::newRow("two replies in odd slices") << both << 7 << none << QList<uint32_t>{1, 2};
    QTest::newRow("status without message")
        << _packet(kStatus, _u32(1) + _u32(kOk)) << 64 << none << QList<uint32_t>{1};
    QTest::newRow("reply out of order") << _status(2, kEof) << 64 << none << QList<uint32_t>{2};
    // 700 of 1013 bytes are neither a reply nor an error.
    QTest::newRow("packet not complete yet")
        << _data(2, 1000).left(700) << 64 << none << QList<uint32_t>{};
    // The length field is exactly kMaxPacket here (kMaxPacket - 9 + 9) and one more in the next
    // row.
    QTest::newRow("data as large as allowed")
        << _data(2, int(SftpClient::kMaxPacket) - 9) << 4096 << none << QList<uint32_t>{2};
    QTest::newRow("one byte over the packet limit")
        << _data(2, int(SftpClient::kMaxPacket) - 8) << 4096 << protocol << QList<uint32_t>{};
    // The length alone must be enough to refuse this; a client waiting for the body would wait for
    // good.
    QTest::newRow("huge length, body never sent")
        << QByteArray::fromHex("ffffffff65") << 64 << protocol << QList<uint32_t>{};
    // The packet is complete, but after the type only three bytes are left for a four-byte id.
    QTest::newRow("length too short")
        << QByteArray::fromHex("0000000465000000") << 64 << protocol << QList<uint32_t>{};
    QTest::newRow("id never used") << _status(77, kOk) << 64 << protocol << QList<uint32_t>{};
    // A reply accepted before the failure can still be fetched, so id 1 is expected along with the
    // error.
    QTest::newRow("id answered twice")
        << _status(1, kOk) + _status(1, kOk) << 64 << protocol << QList<uint32_t>{1};
    QTest::newRow("unknown type") << _packet(42, _u32(1)) << 64 << protocol << QList<uint32_t>{};
    QTest::newRow("status cut short")
        << _packet(kStatus, _u32(1) + QByteArray("\0\0", 2)) << 64 << protocol << QList<uint32_t>{};
    QTest::newRow("data longer than its packet")
        << _packet(kData, _u32(2) + _u32(100) + "abc") << 64 << protocol << QList<uint32_t>{};
    QTest::newRow("empty handle") << _packet(kHandle, _u32(1) + _string("")) << 64 << protocol
                                  << QList<uint32_t>{};
    // The count promises 4294967295 names and one follows.
    QTest::newRow("names: huge count")
        << _packet(kName, _u32(1) + _u32(0xffffffff) + _string("a") + _string("a") + _u32(0)) << 64
        << protocol << QList<uint32_t>{};
    // The first name is good, so the check has to reach the second. The explicit size 4 keeps the
    // bytes from the NUL on, which a plain literal would lose.
    QTest::newRow("names: NUL inside a name")
        << _packet(kName, _u32(1) + _u32(2) + _string("ok") + _string("ok") + _u32(0) +
                              _string(QByteArray("..\0x", 4)) + _string("x") + _u32(0))
        << 64 << protocol << QList<uint32_t>{};
    QTest::newRow("attributes: huge extension count")
        << _packet(kAttrs, _u32(1) + _u32(kAttrExtended) + _u32(0x7fffffff)) << 64 << protocol
        << QList<uint32_t>{};
    // The status is 25 bytes, so the ninth slice of 3 holds its last byte and the first two of the
    // garbage.
    QTest::newRow("garbage after a good reply")
        << _status(1, kOk) + QByteArray(64, '\xff') << 3 << protocol << QList<uint32_t>{1};
}

void TestSftpProtocol::server_bytes() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, slice);
    QFETCH(SftpClient::Failure, failure);
    QFETCH(QList<uint32_t>, replies);
    Ready ready;
    QCOMPARE(ready.open_id, 1u);
    QCOMPARE(ready.read_id, 2u);
    _feed_in_slices(&ready.client, bytes, slice, 5);
    QCOMPARE(ready.client.failure(), failure);
    // The 17 bytes fed below are only part of a 25-byte status, too few to complete a packet, so
    // the refusal can only come from the earlier failure.
    if (failure != SftpClient::Failure::None) {
        QVERIFY(!ready.client.error().isEmpty());
        // Nothing more is taken once failed.
        QVERIFY(!ready.client.feed(_status(1, kOk).constData(), 17, 6));
        QCOMPARE(ready.client.send(kStat, _string("/x"), 6), 0u);
    }
    // At most one packet and its length field may wait in the buffer, whatever the server sends.
    QVERIFY(ready.client.buffered_input() <= int(SftpClient::kMaxPacket) + 4);
    for (uint32_t id : {1u, 2u}) QCOMPARE(ready.client.has_reply(id), replies.contains(id));
    Reply reply;
    if (replies.contains(2u) && bytes.startsWith(_status(1, kNoSuchFile, "No such file"))) {
        QVERIFY(ready.client.take(1, &reply));
        QCOMPARE(reply.type, uint8_t(kStatus));
        QCOMPARE(reply.status, uint32_t(kNoSuchFile));
        QCOMPARE(status_text(reply), QStringLiteral("No such file (SFTP 2)"));
        QVERIFY(ready.client.take(2, &reply));
        QCOMPARE(reply.data, QByteArray(65536, 'd'));
        // Taking a reply removes it, so a second take finds nothing.
        QVERIFY(!ready.client.take(2, &reply));
    }
}

void TestSftpProtocol::dropped_reply_is_checked_then_forgotten() {
    Ready ready;
    // The request is already on its way, so its answer still comes and has to be read past.
    ready.client.discard(ready.open_id);
    const QByteArray reply = _status(1, kOk);
    QVERIFY(ready.client.feed(reply.constData(), reply.size(), 1));
    QVERIFY(!ready.client.has_reply(1));
    QCOMPARE(ready.client.outstanding(), 1);
    // Its id is no longer outstanding: a second answer is an error.
    QVERIFY(!ready.client.feed(reply.constData(), reply.size(), 2));
    QCOMPARE(ready.client.failure(), SftpClient::Failure::Protocol);
}

void TestSftpProtocol::deadlines_data() {
    // Two requests are sent at 0 ms; the server answers them at the times in
    // replies. With trickle a third request is sent too, and after the other
    // replies its reply comes one byte every 5 s, never complete. expired: when the client gives up
    // (-1: never within a minute).
    QTest::addColumn<QList<qint64>>("replies");
    QTest::addColumn<bool>("trickle");
    QTest::addColumn<qint64>("expired");
    QTest::newRow("silent server") << QList<qint64>{} << false << qint64(10000);
    QTest::newRow("bytes trickling in keep nothing alive")
        << QList<qint64>{} << true << qint64(10000);
    // Each complete reply starts the wait afresh while another is owed: 9000 + 10000 = 19000.
    QTest::newRow("first reply late, second owed from then")
        << QList<qint64>{9000} << false << qint64(19000);
    QTest::newRow("slow but moving") << QList<qint64>{9000, 18000} << false << qint64(-1);
    // The wait runs from the reply at 18000; the single bytes at 20000 and 25000 do not extend it.
    QTest::newRow("trickle after the last reply")
        << QList<qint64>{9000, 18000} << true << qint64(28000);
    // 4000 + 10000 = 14000, so the loop ends before the reply at 14100 is fed.
    QTest::newRow("second reply a moment too late")
        << QList<qint64>{4000, 14100} << false << qint64(14000);
}

void TestSftpProtocol::deadlines() {
    QFETCH(QList<qint64>, replies);
    QFETCH(bool, trickle);
    QFETCH(qint64, expired);
    Ready ready;
    SftpClient& client = ready.client;
    // The deadline is a point in time, not a time left; it equals the constant here because the
    // requests were sent at 0.
    QCOMPARE(client.deadline_ms(), qint64(SftpClient::kReplyDeadlineMs));
    const uint32_t third = trickle ? client.send(kStat, _string("/z"), 0) : 0;
    const QByteArray slow = _status(third, kOk);
    uint32_t next_reply = 1;
    int trickled = 0;
    qint64 failed_at = -1;
    // The clock moves in steps of 100, so times in replies must be multiples of 100 or they are
    // never matched. Within a step bytes are fed before the deadline is checked.
    for (qint64 now = 0; now <= 60000 && failed_at < 0; now += 100) {
        if (!replies.isEmpty() && replies.first() == now) {
            const QByteArray reply = _status(next_reply++, kOk);
            QVERIFY(client.feed(reply.constData(), reply.size(), now));
            replies.removeFirst();
        }
        // Waits until the whole replies are through, as a lone byte between them would be read as
        // the start of the next packet.
        if (trickle && replies.isEmpty() && now % 5000 == 0 && trickled < slow.size() - 1)
            QVERIFY(client.feed(slow.constData() + trickled++, 1, now));
        if (!client.check(now)) failed_at = now;
    }
    QCOMPARE(failed_at, expired);
    if (expired < 0) {
        QCOMPARE(client.deadline_ms(), qint64(-1));  // nothing owed
        return;
    }
    QCOMPARE(client.failure(), SftpClient::Failure::Timeout);
    QCOMPARE(client.error(), QStringLiteral("服务器没有响应"));
}

void TestSftpProtocol::outgoing_queue_is_bounded() {
    Ready ready;
    SftpClient& client = ready.client;
    const QByteArray chunk(64 * 1024, 'w');
    // No reply ever comes in this test, so if the limit on outstanding requests had ended the
    // loop, taking the output would not make room again.
    int sent = 0;
    while (client.send(kWrite, chunk, 0) != 0) ++sent;
    QVERIFY(sent > 0);
    QVERIFY(client.output_size() <= SftpClient::kMaxOutput);
    QVERIFY(!client.can_send(chunk.size()));
    // Taking the bytes makes room again.
    client.output_taken(client.output_size());
    QVERIFY(client.send(kWrite, chunk, 0) != 0);

    // A fresh client with nothing outstanding, so the loop counts from zero. These requests are 15
    // bytes each, small enough for the count to run out before the queue's bytes do.
    SftpClient many(0);
    many.output_taken(many.output_size());
    many.feed(_version(3).constData(), _version(3).size(), 0);
    int requests = 0;
    while (many.send(kStat, _string("/x"), 0) != 0) ++requests;
    QCOMPARE(requests, SftpClient::kMaxOutstanding);
}

// The class is declared in a .cpp file, so its moc output has to be included here as well.
QTEST_GUILESS_MAIN(TestSftpProtocol)
#include "test_sftp_protocol.moc"

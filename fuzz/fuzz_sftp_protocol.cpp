// The SFTP client fed arbitrary server bytes in slices of varying size, with
// requests sent, dropped and answered in between. The first byte picks the
// slice sizes, the second how often requests are sent; the rest is the
// server's stream (a version reply is put in front half of the time, so that
// replies are reached). Checks that buffers stay bounded and that no reply is
// ever kept for an id that was not outstanding. Listings (name replies) are
// checked as the download walk uses them: no name with a NUL gets through,
// and every name is shown as one short line without control characters.

#include <set>

#include "fuzz_support.h"
#include "session/sftp/remote_names.h"
#include "session/sftp/sftp_client.h"

namespace {

void check_listing(const SftpCodec::Reply& reply) {
    for (const SftpCodec::Name& name : reply.names) {
        FUZZ_CHECK(!name.name.contains('\0'));
        const QString shown = RemoteNames::shown(name.name);
        FUZZ_CHECK(shown.size() <= 81);
        for (const QChar c : shown) FUZZ_CHECK(c.unicode() >= 0x20 && c.unicode() != 0x7f);
        if (RemoteNames::is_plain(name.name)) {
            FUZZ_CHECK(!name.name.isEmpty() && name.name != "." && name.name != "..");
            FUZZ_CHECK(!name.name.contains('/') && !name.name.contains('\\'));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t slicing = data[0];
    const uint8_t requesting = data[1];
    QByteArray stream = fuzz::bytes_of(data + 2, size - 2);

    // The stream as one reply's body, a listing most of all.
    {
        SftpCodec::Reply reply;
        QString error;
        if (SftpCodec::decode_reply(stream.constData(), stream.size(), &reply, &error))
            check_listing(reply);
        else
            FUZZ_CHECK(!error.isEmpty());
    }

    if (slicing & 0x80) stream.prepend(QByteArray::fromHex("000000050200000003"));

    SftpClient client(0);
    std::set<uint32_t> kept;  // sent, reply wanted, not yet taken
    uint32_t highest_sent = 0;
    qint64 now = 0;
    int turn = 0;
    for (int at = 0; at < stream.size();) {
        const int length = 1 + (slicing + turn * 37) % 97;
        const bool alive =
            client.feed(stream.constData() + at, qMin(length, stream.size() - at), now);
        at += length;
        now += 250;
        ++turn;
        FUZZ_CHECK(alive == !client.failed());
        if (!client.check(now)) break;
        if (!alive) break;

        // Requests between slices; some replies dropped, some taken.
        for (int i = 0; i < (requesting >> (turn % 4)) % 4; ++i) {
            const bool keep = (turn + i) % 3 != 0;
            const uint32_t id = client.send(SftpCodec::kStat, QByteArray(8, 'p'), now, keep);
            if (id == 0) continue;
            FUZZ_CHECK(id > highest_sent);
            highest_sent = id;
            if (keep) kept.insert(id);
        }
        client.output_taken(client.output_size() / 2);
        for (auto it = kept.begin(); it != kept.end();) {
            SftpCodec::Reply reply;
            if (client.take(*it, &reply)) {
                FUZZ_CHECK(reply.id == *it);
                check_listing(reply);
                it = kept.erase(it);
            } else {
                ++it;
            }
        }
        // Anything else held would be a reply to an id never sent or dropped.
        FUZZ_CHECK(client.buffered_replies() == 0);
        FUZZ_CHECK(client.buffered_input() <= static_cast<int>(SftpClient::kMaxPacket) + 4);
        FUZZ_CHECK(client.output_size() <= SftpClient::kMaxOutput);
        FUZZ_CHECK(client.outstanding() <= SftpClient::kMaxOutstanding);
        FUZZ_CHECK(static_cast<int>(kept.size()) <= client.outstanding());
    }
    if (client.failed()) {
        FUZZ_CHECK(!client.error().isEmpty());
        FUZZ_CHECK(client.send(SftpCodec::kStat, QByteArray(), now) == 0);
        FUZZ_CHECK(!client.feed("\0\0\0\x05\x02\0\0\0\x03", 9, now));
    }
    return 0;
}

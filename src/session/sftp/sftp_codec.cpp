/*
 * Turns SFTP requests into bytes and a server's reply bytes into plain values. The writers append
 * big-endian fields to a caller's buffer, and packet() or init_packet() puts the length and type
 * in front. The decoders run one Reader over the packet; its ok() flag stays false after the first
 * short read, so they can read field after field and judge the result at the end. File attributes
 * take the same path whether they stand alone or follow a name in a listing.
 */
#include "session/sftp/sftp_codec.h"

#include <QtEndian>

namespace SftpCodec {

namespace {

// Reads fields; a field past the end leaves ok() false.
class Reader {
public:
    // Borrows the bytes without copying, so they must outlive the Reader.
    Reader(const char* data, int size) : m_data(data), m_size(size) {}
    bool ok() const { return m_ok; }
    // Looks at the position alone. A failed read does not move it, so a loop has to test ok() as
    // well or it would never finish.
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
        // The length stays 64-bit for the check: 0xFFFFFFFF as an int would be -1 and pass. After
        // a failed u32() the size is 0, but _need() still refuses because m_ok is already false.
        if (!_need(static_cast<qint64>(size))) return {};
        QByteArray value(m_data + m_pos, static_cast<int>(size));
        m_pos += static_cast<int>(size);
        return value;
    }
    void skip_string() {
        const uint32_t size = u32();
        if (_need(static_cast<qint64>(size))) m_pos += static_cast<int>(size);
    }

private:
    bool _need(qint64 n) {
        // m_pos moves only after this check has passed, so the subtraction cannot go negative.
        if (m_ok && n <= m_size - m_pos) return true;
        m_ok = false;
        return false;
    }
    const char* m_data;
    int m_size;
    int m_pos = 0;
    bool m_ok = true;
};

// The flags word decides which fields follow, in this fixed order. Unwanted fields must still be
// read, or the next name in a listing would start at the wrong byte. A truncated packet gives
// partly filled attributes, so callers test ok() afterwards.
Attributes _attributes(Reader* in) {
    Attributes attributes;
    const uint32_t flags = in->u32();
    if (flags & kAttrSize) {
        attributes.has_size = true;
        attributes.size = in->u64();
    }
    if (flags & kAttrUidGid) {
        in->u32();
        in->u32();
    }
    if (flags & kAttrPermissions) {
        attributes.has_permissions = true;
        attributes.permissions = in->u32();
    }
    if (flags & kAttrTimes) {
        in->u32();
        in->u32();
    }
    if (flags & kAttrExtended) {
        // Each pair takes at least eight bytes, so a huge count ends at the
        // packet's end.
        const uint32_t count = in->u32();
        for (uint32_t i = 0; i < count && in->ok(); ++i) {
            in->skip_string();
            in->skip_string();
        }
    }
    return attributes;
}

}  // namespace

void put_u32(QByteArray* out, uint32_t value) {
    char bytes[4];
    qToBigEndian(value, bytes);
    out->append(bytes, 4);
}

void put_u64(QByteArray* out, quint64 value) {
    char bytes[8];
    qToBigEndian(value, bytes);
    out->append(bytes, 8);
}

void put_string(QByteArray* out, const char* data, int size) {
    put_u32(out, static_cast<uint32_t>(size));
    out->append(data, size);
}

void put_string(QByteArray* out, const QByteArray& bytes) {
    put_string(out, bytes.constData(), bytes.size());
}

// Mode 0 is a real mode and is sent; a negative one writes just the empty flags word. Mode 0644
// gives eight bytes: flags 4, then 420.
void put_permissions(QByteArray* out, int mode) {
    if (mode < 0) {
        put_u32(out, 0);
        return;
    }
    put_u32(out, kAttrPermissions);
    put_u32(out, static_cast<uint32_t>(mode));
}

QByteArray packet(uint8_t type, uint32_t id, const QByteArray& body) {
    QByteArray out;
    out.reserve(body.size() + 9);
    // The length counts the type byte and the id but not itself: a 10-byte body gives length 15
    // and 19 bytes in all, which is the reserve above.
    put_u32(&out, static_cast<uint32_t>(body.size()) + 5);
    out.append(static_cast<char>(type));
    put_u32(&out, id);
    out += body;
    return out;
}

QByteArray init_packet(uint32_t version) {
    QByteArray out;
    // One type byte and the four-byte version; this packet has no id.
    put_u32(&out, 5);
    out.append(static_cast<char>(kInit));
    put_u32(&out, version);
    return out;
}

bool decode_version(const char* data, int size, Version* version) {
    Reader in(data, size);
    // An empty packet reads as type 0 and is refused here too, with *version left untouched.
    if (in.u8() != kVersion) return false;
    *version = Version();
    version->version = in.u32();
    // Extensions are name and value pairs up to the end of the packet. Unknown ones are passed
    // over; a cut-off pair makes the whole packet fail.
    while (in.ok() && !in.at_end()) {
        const QByteArray name = in.string();
        const QByteArray value = in.string();
        if (in.ok() && name == "posix-rename@openssh.com" && value == "1")
            version->posix_rename = true;
    }
    return in.ok();
}

bool decode_reply(const char* data, int size, Reply* reply, QString* error) {
    Reader in(data, size);
    *reply = Reply();
    reply->type = in.u8();
    reply->id = in.u32();
    switch (reply->type) {
        case kStatus: {
            reply->status = in.u32();
            // Version 3 servers may leave out the message and language.
            if (!in.at_end()) {
                // Message and language are each optional: a packet may end after the status code
                // (9 bytes) or after the message.
                const QByteArray message = in.string();
                reply->message = QString::fromUtf8(message.constData(), message.size());
                if (!in.at_end()) in.skip_string();
            }
            break;
        }
        case kHandle:
            reply->handle = in.string();
            // A truncated handle also comes back empty, so ok() is tested first to leave that case
            // to the general error below.
            if (in.ok() && (reply->handle.isEmpty() || reply->handle.size() > 256)) {
                *error = QStringLiteral("SFTP回复格式错误：句柄长度不对");
                return false;
            }
            break;
        case kData:
            reply->data = in.string();
            break;
        case kName: {
            const uint32_t count = in.u32();
            // Each name takes at least 12 bytes: a huge count ends at the packet's end.
            for (uint32_t i = 0; i < count && in.ok(); ++i) {
                Name name;
                name.name = in.string();
                in.skip_string();  // the long name, meant for people
                name.attributes = _attributes(&in);
                // No file system holds a NUL in a name, and every C call we
                // make would read the name only up to it ("..\0x" is "..").
                if (in.ok() && name.name.contains('\0')) {
                    *error = QStringLiteral("SFTP回复格式错误：文件名中含有空字符");
                    return false;
                }
                // An entry cut off halfway is never added to the list.
                if (in.ok()) reply->names.push_back(std::move(name));
            }
            break;
        }
        case kAttrs:
            reply->attributes = _attributes(&in);
            break;
        case kExtendedReply:  // its body is the extension's own
            break;
        default:
            *error = QStringLiteral("SFTP回复类型未知：%1").arg(reply->type);
            return false;
    }
    // The one check for the short reads above. On false, *reply may hold fields read before the
    // failure.
    if (!in.ok()) {
        *error = QStringLiteral("SFTP回复格式错误");
        return false;
    }
    return true;
}

QString status_text(const Reply& reply) {
    // Without a server text, status 4 reads "SFTP错误 (SFTP 4)".
    const QString text = reply.message.isEmpty() ? QStringLiteral("SFTP错误") : reply.message;
    return QStringLiteral("%1 (SFTP %2)").arg(text).arg(reply.status);
}

}  // namespace SftpCodec

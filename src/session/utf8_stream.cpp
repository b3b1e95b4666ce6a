#include "session/utf8_stream.h"

namespace {

// Length of the sequence a lead byte starts, or 0 for a byte that cannot start one.
int _sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether the byte after a lead byte is allowed (rules out overlong forms,
// surrogates and code points above U+10FFFF).
bool _second_byte_ok(unsigned char lead, unsigned char byte) {
    switch (lead) {
        case 0xE0:
            return byte >= 0xA0 && byte <= 0xBF;
        case 0xED:
            return byte >= 0x80 && byte <= 0x9F;
        case 0xF0:
            return byte >= 0x90 && byte <= 0xBF;
        case 0xF4:
            return byte >= 0x80 && byte <= 0x8F;
        default:
            return byte >= 0x80 && byte <= 0xBF;
    }
}

}  // namespace

QString Utf8Stream::decode(const QByteArray& chunk) {
    // Shared, not copied, when nothing waits from the last chunk.
    const QByteArray data = m_pending.isEmpty() ? chunk : m_pending + chunk;
    m_pending.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const int size = data.size();

    // Never more UTF-16 units than bytes: written in place, cut to size at
    // the end (a flood is mostly ASCII, which goes a byte to a unit).
    QString text(size, Qt::Uninitialized);
    QChar* const out = text.data();
    int n = 0;
    int i = 0;
    while (i < size) {
        while (i < size && bytes[i] < 0x80) out[n++] = QChar(bytes[i++]);
        if (i >= size) break;
        const unsigned char lead = bytes[i];
        const int length = _sequence_length(lead);
        if (length == 0) {
            ++i;  // a stray continuation byte or an invalid lead byte
            if (m_invalid == Invalid::Replace) out[n++] = QChar(QChar::ReplacementCharacter);
            continue;
        }
        // Check as many bytes of the sequence as the data holds.
        int valid = 1;
        while (valid < length && i + valid < size) {
            const unsigned char byte = bytes[i + valid];
            const bool ok = valid == 1 ? _second_byte_ok(lead, byte) : (byte & 0xC0) == 0x80;
            if (!ok) break;
            ++valid;
        }
        if (valid == length) {
            uint code = lead & (0xFF >> (length + 1));
            for (int k = 1; k < length; ++k) code = (code << 6) | (bytes[i + k] & 0x3F);
            if (QChar::requiresSurrogates(code)) {
                out[n++] = QChar(QChar::highSurrogate(code));
                out[n++] = QChar(QChar::lowSurrogate(code));
            } else {
                out[n++] = QChar(static_cast<ushort>(code));
            }
            i += length;
        } else if (i + valid == size) {
            m_pending = data.mid(i);  // a character cut by the chunk boundary
            break;
        } else {
            // The broken sequence goes (or becomes one U+FFFD); decoding goes on
            // at the offending byte.
            i += valid;
            if (m_invalid == Invalid::Replace) out[n++] = QChar(QChar::ReplacementCharacter);
        }
    }
    text.truncate(n);
    return text;
}

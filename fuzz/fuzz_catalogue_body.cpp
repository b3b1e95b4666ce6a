// The body of a catalogue response: decrypt_content, _xor_decrypt and
// parse_binary_content. The first byte chooses the function (and, for the
// round trip, the key length); the rest is the input.

#include "catalogue/catalogue_client.h"
#include "catalogue/text_decoding.h"
#include "fuzz_support.h"

namespace {
const QString secret = QStringLiteral("KorvelSecret14");
const QString envelope_mark = QStringLiteral("ENCRYPTED:");

QString scramble(const QByteArray& plain, const QByteArray& key) {
    QByteArray mixed = plain;
    for (int i = 0; i < mixed.size(); ++i)
        mixed[i] = static_cast<char>(mixed[i] ^ key[i % key.size()]);
    return QString::fromLatin1(mixed.toBase64());
}

void check_lines(const QStringList& lines) {
    FUZZ_CHECK(fuzz::all_valid_utf16(lines));
    for (const QString& line : lines)
        FUZZ_CHECK(split_lines(line) == QStringList{line} || line.isEmpty());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silence_console();
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const QByteArray body = fuzz::bytes_of(data + 1, size - 1);

    switch (selector % 4) {
        case 0: {
            const std::optional<QString> text = CatalogueClient::decrypt_content(body, secret);
            // Every decoder and the unscrambling give well-formed text.
            if (text) FUZZ_CHECK(fuzz::is_valid_utf16(*text));
            // Latin-1 takes any bytes, so only a failed unscrambling gives nothing.
            if (!text) FUZZ_CHECK(body.contains(envelope_mark.toLatin1()));
            if (text && !body.contains("ENCRYPTED:")) {
                const std::optional<QString> strict = decode_utf8_strict(body);
                if (strict) FUZZ_CHECK(*text == *strict);
            }
            break;
        }
        case 1: {
            const QString payload = (selector & 4) ? fuzz::raw_utf16_text(data + 1, size - 1)
                                                   : QString::fromLatin1(body);
            const std::optional<QString> text = CatalogueClient::_xor_decrypt(payload, secret);
            if (text) FUZZ_CHECK(fuzz::is_valid_utf16(*text));
            break;
        }
        case 2: {
            const std::optional<QStringList> lines = CatalogueClient::parse_binary_content(body);
            if (lines) check_lines(*lines);
            // Latin-1 takes any bytes.
            FUZZ_CHECK(lines.has_value());
            if (const std::optional<QString> strict = decode_utf8_strict(body))
                FUZZ_CHECK(*lines == split_lines(*strict));
            break;
        }
        default: {
            // Round trip: well-formed UTF-8 scrambled with a key comes back as it was.
            const std::optional<QString> plain = decode_utf8_strict(body);
            if (!plain) break;
            const int key_length = 1 + (selector >> 2) % 24;
            const QString key = secret.left(qMin(key_length, secret.size())) +
                                QString(qMax(0, key_length - secret.size()), QChar(0x4E2D));
            const QString payload = scramble(body, key.toUtf8());
            const std::optional<QString> text = CatalogueClient::_xor_decrypt(payload, key);
            FUZZ_CHECK(text.has_value() && *text == *plain);
            const std::optional<QString> whole =
                CatalogueClient::decrypt_content((envelope_mark + payload).toLatin1(), key);
            FUZZ_CHECK(whole.has_value() && *whole == *plain);
            break;
        }
    }
    return 0;
}

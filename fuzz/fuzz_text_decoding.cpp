// The strict decoders the catalogue tries in turn: UTF-8, GBK, GB2312, Latin-1.

#include "catalogue/text_decoding.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzz::bytes_of(data, size);

    if (const std::optional<QString> text = decode_utf8_strict(bytes)) {
        FUZZ_CHECK(fuzz::is_valid_utf16(*text));
        // Strict means canonical: encoding the text again gives the same bytes.
        FUZZ_CHECK(text->toUtf8() == bytes);
    }
    if (const std::optional<QString> text = decode_gbk(bytes)) {
        FUZZ_CHECK(fuzz::is_valid_utf16(*text));
        FUZZ_CHECK(text->size() <= bytes.size());
    }
    if (const std::optional<QString> text = decode_gb2312(bytes)) {
        FUZZ_CHECK(fuzz::is_valid_utf16(*text));
        FUZZ_CHECK(text->size() <= bytes.size());
    }
    const QString latin1 = decode_latin1(bytes);
    FUZZ_CHECK(latin1.size() == bytes.size());
    FUZZ_CHECK(latin1.toLatin1() == bytes);

    // decode_as agrees with the decoders it names; Latin-1 always answers.
    FUZZ_CHECK(decode_as(bytes, QStringLiteral("utf-8")) == decode_utf8_strict(bytes));
    FUZZ_CHECK(decode_as(bytes, QStringLiteral("latin1")) == latin1);
    FUZZ_CHECK(!decode_as(bytes, QStringLiteral("koi8-r")).has_value());
    return 0;
}

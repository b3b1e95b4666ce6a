// Session output as it arrives: bytes in chunks of any size decoded as UTF-8.
// The first four bytes give the chunk sizes (1..8, in turn); the rest is the
// stream.

#include "catalogue/text_decoding.h"
#include "fuzz_support.h"
#include "session/utf8_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const QByteArray stream = fuzz::bytes_of(data + 4, size - 4);

    Utf8Stream whole;
    const QString at_once = whole.decode(stream);
    FUZZ_CHECK(fuzz::is_valid_utf16(at_once));
    FUZZ_CHECK(whole.pending() <= 3);
    // Only a character cut at the very end is held back.
    FUZZ_CHECK(stream.endsWith(stream.right(whole.pending())));

    Utf8Stream chunked;
    QString pieces;
    int turn = 0;
    for (int at = 0; at < stream.size();) {
        const int length = 1 + data[turn++ % 4] % 8;
        const QString piece = chunked.decode(stream.mid(at, length));
        FUZZ_CHECK(fuzz::is_valid_utf16(piece));
        FUZZ_CHECK(chunked.pending() <= 3);
        pieces += piece;
        at += length;
    }
    // Chunk boundaries change nothing.
    FUZZ_CHECK(pieces == at_once);
    FUZZ_CHECK(chunked.pending() == whole.pending());

    // Well-formed UTF-8 comes through exactly; anything else loses only bytes.
    if (const std::optional<QString> strict = decode_utf8_strict(stream)) {
        FUZZ_CHECK(at_once == *strict);
        FUZZ_CHECK(whole.pending() == 0);
    }
    FUZZ_CHECK(at_once.toUtf8().size() <= stream.size());

    // A terminal's decoder: chunk boundaries change nothing either, and it
    // differs from the dropping one only by the U+FFFD in place of what was
    // dropped (one per invalid sequence, so never more than the bytes).
    Utf8Stream replacing_whole(Utf8Stream::Invalid::Replace);
    const QString replaced = replacing_whole.decode(stream);
    FUZZ_CHECK(fuzz::is_valid_utf16(replaced));
    FUZZ_CHECK(replacing_whole.pending() == whole.pending());
    Utf8Stream replacing_chunked(Utf8Stream::Invalid::Replace);
    QString replaced_pieces;
    turn = 0;
    for (int at = 0; at < stream.size();) {
        const int length = 1 + data[turn++ % 4] % 8;
        replaced_pieces += replacing_chunked.decode(stream.mid(at, length));
        at += length;
    }
    FUZZ_CHECK(replaced_pieces == replaced);
    const QChar replacement(QChar::ReplacementCharacter);
    FUZZ_CHECK(QString(replaced).remove(replacement) == QString(at_once).remove(replacement));
    FUZZ_CHECK(replaced.count(replacement) - at_once.count(replacement) <=
               stream.size() - at_once.toUtf8().size());
    return 0;
}

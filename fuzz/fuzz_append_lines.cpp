// The line rebuilding of appended output, in the order the view applies it:
// table-like listings split at "|", then long lines continued on new lines.
// Byte 0: bit 0 set = the text is raw UTF-16 (lone surrogates too), else UTF-8.
// Byte 1: the line limit (1..64); byte 2: the length the view's last line has.

#include "fuzz_support.h"
#include "terminal/ansi_html.h"

namespace {
// The text without "|" and white space: what the rebuilding must keep.
QString substance(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (c != QLatin1Char('|') && !c.isSpace()) out.append(c);
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool raw = data[0] & 1;
    const int max_line = 1 + data[1] % 64;
    const int line_length = data[2] % 80;
    const QString text =
        raw ? fuzz::raw_utf16_text(data + 3, size - 3) : fuzz::utf8_text(data + 3, size - 3);
    const bool valid = fuzz::is_valid_utf16(text);

    const QString rebuilt = rebuild_table_output(text);
    if (text.size() <= 80 || !text.contains(QLatin1Char('|')) || !text.contains(QLatin1Char('=')))
        FUZZ_CHECK(rebuilt == text);
    if (valid) FUZZ_CHECK(fuzz::is_valid_utf16(rebuilt));
    FUZZ_CHECK(substance(rebuilt) == substance(text));
    // A rebuilt listing has no long line with "|" left: doing it again changes nothing.
    FUZZ_CHECK(rebuild_table_output(rebuilt) == rebuilt);

    const QString broken = break_long_lines(rebuilt, line_length, max_line);
    // Only line breaks are added.
    QString unbroken = broken;
    QString original = rebuilt;
    FUZZ_CHECK(unbroken.remove(QLatin1Char('\n')) == original.remove(QLatin1Char('\n')));
    if (valid) FUZZ_CHECK(fuzz::is_valid_utf16(broken));
    // Every line keeps to the limit; a character pair that cannot be split may
    // make a line one unit longer when the limit is a single unit.
    const QStringList lines = broken.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int already = i == 0 ? line_length : 0;
        FUZZ_CHECK(lines.at(i).isEmpty() || already + lines.at(i).size() <= qMax(max_line, 2));
    }
    return 0;
}

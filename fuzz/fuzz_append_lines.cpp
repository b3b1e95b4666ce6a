// The line rebuilding of appended output, in the order the view applies it:
// table-like listings split at "|", then each paragraph bounded in length.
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

// The text cut at every paragraph end, each end kept with the text before it.
QStringList paragraphs(const QString& text) {
    QStringList out{QString()};
    for (const QChar c : text) {
        out.last().append(c);
        if (is_paragraph_end(c)) out.append(QString());
    }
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

    const QString bounded = bound_long_lines(rebuilt, line_length, max_line);
    if (valid) FUZZ_CHECK(fuzz::is_valid_utf16(bounded));
    // Every paragraph keeps its end and the start of its text, up to the bound;
    // nothing is added, and a text within the bound comes back unchanged.
    const QStringList in = paragraphs(rebuilt);
    const QStringList out = paragraphs(bounded);
    FUZZ_CHECK(out.size() == in.size());
    bool within = true;
    for (int i = 0; i < out.size(); ++i) {
        const int already = i == 0 ? line_length : 0;
        QString kept = out.at(i);
        QString whole = in.at(i);
        if (!kept.isEmpty() && is_paragraph_end(kept.back())) {
            FUZZ_CHECK(!whole.isEmpty() && kept.back() == whole.back());
            kept.chop(1);
            whole.chop(1);
        }
        FUZZ_CHECK(whole.startsWith(kept));
        FUZZ_CHECK(kept.isEmpty() || already + kept.size() <= max_line);
        // Only what does not fit is left out: a pair at most is cut short.
        if (kept.size() < whole.size()) {
            within = false;
            FUZZ_CHECK(already + kept.size() + 2 > max_line);
        }
    }
    if (within) FUZZ_CHECK(bounded == rebuilt);
    return 0;
}

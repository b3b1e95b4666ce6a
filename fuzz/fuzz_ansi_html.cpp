// The colour conversion of one output line to HTML. First byte: even = the
// rest as UTF-8, odd = raw UTF-16 (lone surrogates too).

#include <QRegularExpression>

#include "fuzz_support.h"
#include "terminal/ansi_html.h"

namespace {
QString unescape(const QString& text) {
    QString out = text;
    out.replace(QLatin1String("&lt;"), QLatin1String("<"));
    out.replace(QLatin1String("&gt;"), QLatin1String(">"));
    out.replace(QLatin1String("&quot;"), QLatin1String("\""));
    out.replace(QLatin1String("&#x27;"), QLatin1String("'"));
    out.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool raw = data[0] & 1;
    const QString line =
        raw ? fuzz::raw_utf16_text(data + 1, size - 1) : fuzz::utf8_text(data + 1, size - 1);
    const QString html = ansi_line_to_html(line);
    if (fuzz::is_valid_utf16(line)) FUZZ_CHECK(fuzz::is_valid_utf16(html));

    // Only our own spans are markup: once they are taken out, no character
    // that HTML reads as markup is left unescaped.
    static const QRegularExpression tags(
        QStringLiteral("<span style=\"[^\"<>]*white-space: pre\">|</span>"));
    const int opened = html.count(QLatin1String("<span "));
    FUZZ_CHECK(opened == html.count(QLatin1String("</span>")));
    QString visible = html;
    visible.remove(tags);
    FUZZ_CHECK(!visible.contains(QLatin1Char('<')) && !visible.contains(QLatin1Char('>')) &&
               !visible.contains(QLatin1Char('"')) && !visible.contains(QLatin1Char('\'')));

    // The text the view shows is the line without its cursor and colour
    // sequences: nothing else is lost, added or reordered.
    static const QRegularExpression cursor_sequence(QStringLiteral("\x1b\\[\\??[0-9]*[A-MPST]"));
    static const QRegularExpression colour_head(QStringLiteral("\x1b\\[[0-9]+(?:;[0-9]+)*m"));
    QString expected = line;
    expected.remove(cursor_sequence);
    expected.remove(colour_head);
    FUZZ_CHECK(unescape(visible) == expected);

    FUZZ_CHECK(html_escape(unescape(html_escape(line))) == html_escape(line));
    return 0;
}

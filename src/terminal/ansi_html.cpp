/*
 * Prepares terminal output for a text view: colour sequences become styled HTML, long table rows
 * are split, and overlong paragraphs are cut. ansi_line_to_html() cuts a line into coloured and
 * uncoloured stretches, and both it and span_for() pass the text through html_escape(), so markup
 * in the output shows as text. No function keeps state between calls: a colour does not carry over
 * to the next line, and bound_long_lines() has to be told how long the last paragraph already is.
 */
#include "terminal/ansi_html.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace {
// Foreground colours only, keyed by the code as text; span_for() passes over a code that is not
// here, such as a background's 41.
const QHash<QString, QString>& colour_table() {
    static const QHash<QString, QString> table = {
        {"30", "#000000"}, {"31", "#cd0000"}, {"32", "#00cd00"}, {"33", "#cdcd00"},
        {"34", "#0000ee"}, {"35", "#cd00cd"}, {"36", "#00cdcd"}, {"37", "#e5e5e5"},
        {"90", "#7f7f7f"}, {"91", "#ff0000"}, {"92", "#00ff00"}, {"93", "#ffff00"},
        {"94", "#5c5cff"}, {"95", "#ff00ff"}, {"96", "#00ffff"}, {"97", "#ffffff"},
    };
    return table;
}

// Codes apply from left to right. The colour is held apart from the other styles so that the last
// one wins: "31;1;32" gives bold and #00cd00, while "1;31;0" leaves no style at all.
QString span_for(const QString& numbers, const QString& text) {
    QStringList styles;
    QString colour;
    for (const QString& number : numbers.split(';')) {
        // Compared as written: "01" or "00" match nothing.
        if (number == QLatin1String("0")) {
            styles.clear();
            colour.clear();
        } else if (number == QLatin1String("1")) {
            styles.append(QStringLiteral("font-weight: bold"));
        } else if (colour_table().contains(number)) {
            colour = colour_table().value(number);
        }
    }
    if (!colour.isEmpty()) styles.append(QStringLiteral("color: %1").arg(colour));
    if (styles.isEmpty())
        return QStringLiteral("<span style=\"white-space: pre\">%1</span>").arg(html_escape(text));
    return QStringLiteral("<span style=\"%1; white-space: pre\">%2</span>")
        .arg(styles.join(QStringLiteral("; ")), html_escape(text));
}
}  // namespace

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again.
QString html_escape(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&': escaped += QLatin1String("&amp;"); break;
            case '<': escaped += QLatin1String("&lt;"); break;
            case '>': escaped += QLatin1String("&gt;"); break;
            case '"': escaped += QLatin1String("&quot;"); break;
            case '\'': escaped += QLatin1String("&#x27;"); break;
            default: escaped += c;
        }
    }
    return escaped;
}

QString ansi_line_to_html(const QString& line) {
    static const QRegularExpression cursor_sequence(QStringLiteral("\x1b\\[\\??[0-9]*[A-MPST]"));
    static const QRegularExpression colour_sequence(
        QStringLiteral("\x1b\\[([0-9]+(?:;[0-9]+)*)m([^\x1b]*)"));
    QString text = line;
    // This has to come before the colour matching, whose text group stops at the next ESC: an
    // erase sequence left in a red stretch would end the colour there. "m" is not among the
    // letters removed, so colour sequences survive.
    text.remove(cursor_sequence);

    QString html;
    // The end of the last match; text between it and the next match gets no span. For "a",
    // ESC[31m, "b", ESC[0m, "c" the result is a bare "a", a red span with "b" and an unstyled span
    // with "c".
    int last = 0;
    auto it = colour_sequence.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        html += html_escape(text.mid(last, match.capturedStart() - last));
        html += span_for(match.captured(1), match.captured(2));
        last = match.capturedEnd();
    }
    html += html_escape(text.mid(last));
    return html;
}

QString rebuild_table_output(const QString& text) {
    if (text.size() <= 80 || !text.contains('|') || !text.contains('=')) return text;
    QStringList lines = text.split('\n');
    for (QString& line : lines) {
        if (line.size() <= 80 || !(line.contains('|') || line.contains('='))) continue;
        const QStringList pieces = line.split('|');
        // A long line with "=" but no "|" is a single piece and stays as it is.
        if (pieces.size() <= 1) continue;
        QStringList kept;
        for (const QString& piece : pieces) {
            const QString trimmed = piece.trimmed();
            // Empty fields are dropped, so the bars at a row's edges add no blank lines: "| a | b
            // |" in a long enough row becomes "a" and "b".
            if (!trimmed.isEmpty()) kept.append(trimmed);
        }
        line = kept.join('\n');
    }
    return lines.join('\n');
}

bool is_paragraph_end(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator ||
           c == QChar(0xfdd0) || c == QChar(0xfdd1);
}

// Copies runs of kept characters instead of single ones. With line_length 3 and max_line 5,
// "abcd\nef" keeps "ab", leaves out "cd" and goes on from the line break: "ab\nef".
QString bound_long_lines(const QString& text, int line_length, int max_line) {
    QString output;
    int kept_from = 0;  // start of the kept characters not yet copied to output
    bool leaving_out = false;
    int length = line_length;
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (is_paragraph_end(c)) {
            // The next run starts at the paragraph end itself, so the break is kept.
            if (leaving_out) kept_from = i;
            leaving_out = false;
            length = 0;
            continue;
        }
        if (leaving_out) continue;
        // A surrogate pair (an emoji, a rare CJK character) is kept or left out whole.
        const int units =
            c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate() ? 2 : 1;
        if (length + units <= max_line) {
            length += units;
            i += units - 1;
            continue;
        }
        output.append(text.constData() + kept_from, i - kept_from);
        leaving_out = true;
    }
    // The text ended inside a left-out stretch, and what came before it is already in output.
    if (leaving_out) return output;
    // Still 0 only when nothing was left out, since a run that follows a cut starts after the
    // first character.
    if (kept_from == 0) return text;
    output.append(text.constData() + kept_from, size - kept_from);
    return output;
}

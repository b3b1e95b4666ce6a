/*
 * Turns control characters into visible escapes and, for tool tips, wraps the result as escaped
 * HTML that preserves white space.
 */
#include "common/plain_text.h"

QString plain_tooltip(const QString& text) {
    if (text.isEmpty()) return text;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>")
        .arg(visible_controls(text, QStringLiteral("\n\t")).toHtmlEscaped());
}

QString visible_controls(const QString& text, const QString& keep) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        // Testing keep first lets listed controls through: with "\n\t" a tab stays, while ESC
        // becomes \x1b.
        if (keep.contains(c))
            shown += c;
        else if (code < 0x20 || code == 0x7f)
            shown += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        else if (code >= 0x80 && code <= 0x9f)
            shown += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

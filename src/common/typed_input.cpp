/*
 * Normalises text typed by the user and reads whole numbers from it. parse_whole_number first
 * strips the text with strip_text, then takes an optional sign and walks the rest one code point
 * at a time, stopping at the first character that breaks the rules. Both functions leave their
 * input unchanged and keep no state.
 */
#include "common/typed_input.h"

#include <QChar>
#include <QVector>
#include <limits>

namespace {
bool is_white(uint code_point) {
    return QChar::isSpace(code_point) || (code_point >= 0x1c && code_point <= 0x1f);
}

bool is_digit(uint code_point) {
    // The category test keeps out characters such as superscript two, which are not decimal
    // digits.
    return QChar::category(code_point) == QChar::Number_DecimalDigit &&
           QChar::digitValue(code_point) >= 0;
}
}  // namespace

QString strip_text(const QString& text) {
    int begin = 0;
    int end = text.size();
    // White space is all in the Basic Multilingual Plane: no surrogate pairs to look at.
    while (begin < end && is_white(text.at(begin).unicode())) ++begin;
    while (end > begin && is_white(text.at(end - 1).unicode())) --end;
    // For text that is all white space the first loop runs to the end, so begin equals end and the
    // result is empty.
    return text.mid(begin, end - begin);
}

std::optional<qint64> parse_whole_number(const QString& text, QString* error) {
    // Code points rather than UTF-16 units, so a digit outside the Basic Multilingual Plane counts
    // as one element.
    const QVector<uint> code_points = strip_text(text).toUcs4();
    int i = 0;
    bool negative = false;
    if (i < code_points.size() && (code_points[i] == '+' || code_points[i] == '-')) {
        negative = code_points[i] == '-';
        ++i;
    }
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 10 - 9;
    qint64 value = 0;
    bool digit_seen = false;
    // Empty text, or a sign with nothing after it, is already invalid here.
    bool valid = i < code_points.size();
    for (; valid && i < code_points.size(); ++i) {
        const uint c = code_points[i];
        if (c == '_') {
            // Only a single underscore, and only between two digits.
            valid = digit_seen && i + 1 < code_points.size() && is_digit(code_points[i + 1]);
            // The loop condition ends the walk if the underscore was misplaced: "1_000" passes,
            // while "_1", "1_" and "1__0" fail.
            continue;
        }
        if (!is_digit(c)) {
            valid = false;
            break;
        }
        digit_seen = true;
        if (value < limit) value = value * 10 + QChar::digitValue(c);
    }
    if (!valid || !digit_seen) {
        // The message quotes the text as it was passed in, before stripping.
        if (error) *error = QStringLiteral("\"%1\" 不是有效的整数").arg(text);
        return std::nullopt;
    }
    return negative ? -value : value;
}

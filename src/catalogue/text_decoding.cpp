/*
 * Turns raw bytes into text under a given encoding and cuts text into lines. Except for Latin-1,
 * where each byte maps to one character, a decoder answers nullopt instead of returning damaged
 * text. UTF-8 goes through Qt's codec, whose error counters are read afterwards; GBK and GB2312 go
 * through iconv to UTF-8 and from there to QString.
 */
#include "catalogue/text_decoding.h"

#include <QTextCodec>

#include "common/iconv_converter.h"

namespace {

std::optional<QString> decode_with_iconv(const char* encoding, const QByteArray& bytes) {
    IconvConverter converter("UTF-8", encoding);
    QString error;
    const std::optional<QByteArray> utf8 = converter.convert(bytes, &error);
    if (!utf8) return std::nullopt;
    return QString::fromUtf8(utf8->constData(), utf8->size());
}

bool is_line_break(QChar c) {
    switch (c.unicode()) {
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x001C:
        case 0x001D:
        case 0x001E:
        case 0x0085:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<QString> decode_utf8_strict(const QByteArray& bytes) {
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    // IgnoreHeader keeps a byte-order mark as a character instead of dropping it.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    // invalidChars counts malformed sequences and remainingChars the bytes of a character cut off
    // at the end; without the second test a truncated text would pass.
    if (state.invalidChars > 0 || state.remainingChars > 0) return std::nullopt;
    return text;
}

std::optional<QString> decode_gbk(const QByteArray& bytes) {
    // glibc reads a lone 0x80 as the euro sign; GBK has no such character.
    for (int i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes.at(i));
        if (byte < 0x80) {
            ++i;
        } else if (byte == 0x80) {
            return std::nullopt;
        } else {
            // A lead byte takes its trail byte with it, so 0x81 0x80 passes while 0x41 0x80 is
            // refused. A lead byte at the very end steps past the size, ends the loop and is left
            // for iconv to judge.
            i += 2;
        }
    }
    return decode_with_iconv("GBK", bytes);
}

std::optional<QString> decode_gb2312(const QByteArray& bytes) {
    return decode_with_iconv("GB2312", bytes);
}

QString decode_latin1(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

// Names are compared exactly, so "UTF-8" in capitals gives nullopt.
std::optional<QString> decode_as(const QByteArray& bytes, const QString& encoding) {
    if (encoding == QLatin1String("utf-8")) return decode_utf8_strict(bytes);
    if (encoding == QLatin1String("gbk")) return decode_gbk(bytes);
    if (encoding == QLatin1String("gb2312")) return decode_gb2312(bytes);
    if (encoding == QLatin1String("latin1")) return decode_latin1(bytes);
    return std::nullopt;
}

QStringList split_lines(const QString& text) {
    QStringList lines;
    int start = 0;
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (!is_line_break(c)) continue;
        lines.append(text.mid(start, i - start));
        // CR LF counts as one break: in "a\r\nb" the CR at 1 ends "a", the LF at 2 is skipped and
        // the next line starts at 3.
        if (c == QLatin1Char('\r') && i + 1 < size && text.at(i + 1) == QLatin1Char('\n')) ++i;
        start = i + 1;
    }
    if (start < size) lines.append(text.mid(start));
    return lines;
}

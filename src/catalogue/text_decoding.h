#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// Strict decoders for the catalogue's encodings: each accepts a byte sequence
// only when every byte belongs to a valid character, so that trying them in
// turn picks the first encoding that fits. A leading UTF-8 byte-order mark is
// kept as U+FEFF. Latin-1 accepts everything.
std::optional<QString> decode_utf8_strict(const QByteArray& bytes);
std::optional<QString> decode_gbk(const QByteArray& bytes);
std::optional<QString> decode_gb2312(const QByteArray& bytes);
QString decode_latin1(const QByteArray& bytes);

// By the names the catalogue code prints: "utf-8", "gbk", "gb2312", "latin1".
std::optional<QString> decode_as(const QByteArray& bytes, const QString& encoding);

// Splits at LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS and PS; a final line
// break adds no empty line, and an empty text gives no lines.
QStringList split_lines(const QString& text);

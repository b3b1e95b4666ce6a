#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// Parsing of the JSON files the program reads (settings, configuration,
// backups). The library parses without recursion, but its dump, comparison
// and copy recurse: a value nested a few hundred thousand levels deep would
// overflow the stack there. Every file is therefore refused past a small
// depth as it is parsed, and messages name a wrong member's type, never its
// dumped value.
namespace JsonFile {

// Deeper nesting than any of the program's files needs.
constexpr int max_depth = 16;

// Parses bytes as one JSON value; nesting past depth levels is refused with
// "JSON 嵌套层数超过 {depth} 层", a syntax error with the library's message
// (error_text).
std::optional<nlohmann::json> parse(const QByteArray& bytes, QString* error, int depth = max_depth);

// The library's message without its "[json.exception.x.y] " prefix.
QString error_text(const char* what);

}  // namespace JsonFile

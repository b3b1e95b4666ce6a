#pragma once

#include <QString>
#include <optional>

// Text typed into a field is read the way the server list has always read it,
// so that lists written by earlier versions keep their meaning; the settings
// dialogs and files read their ports the same way.

// Removes surrounding white space: every Unicode space, and the separators
// U+001C to U+001F as well.
QString strip_text(const QString& text);

// A whole decimal number as typed: surrounding white space, one optional sign,
// digits of any script, single underscores between digits ("1_000"). Numbers
// beyond the range of qint64 come back clamped to it. On anything else, returns
// nothing and describes the problem in *error.
std::optional<qint64> parse_whole_number(const QString& text, QString* error);

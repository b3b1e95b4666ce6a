#pragma once

#include <QString>

// Tool tips decide by themselves whether a text is rich text, so text from
// outside (a server, a file, the catalogue) is wrapped as escaped rich text
// that shows every character literally, line breaks and runs of spaces kept.
QString plain_tooltip(const QString& text);

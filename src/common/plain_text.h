#pragma once

#include <QString>

// Tool tips decide by themselves whether a text is rich text, so text from
// outside (a server, a file, the catalogue) is wrapped as escaped rich text
// that shows every character literally, line breaks and runs of spaces kept.
// Other control characters are shown as escapes (see visible_controls), so an
// ESC or a carriage return in the text can be seen.
QString plain_tooltip(const QString& text);

// text with every control character not in keep written as an escape: C0
// controls and DEL as "\x1b", C1 controls as "\u009b". Backslashes stay as
// they are.
QString visible_controls(const QString& text, const QString& keep);

#pragma once

#include <QString>

// Widget-free text conversions of the terminal view.

// One line with SGR colour sequences → HTML spans (cursor and erase sequences
// removed, everything else HTML-escaped, unknown sequences kept as they are).
QString ansi_line_to_html(const QString& line);

// Output longer than 80 characters that holds both "|" and "=" is a table-like
// listing: its long lines with "|" or "=" are split at every "|", one field a line.
QString rebuild_table_output(const QString& text);

QString html_escape(const QString& text);

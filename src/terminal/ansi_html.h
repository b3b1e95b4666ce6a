#pragma once

#include <QString>

// Widget-free text conversions of the terminal view.

// One line with SGR colour sequences → HTML spans (cursor and erase sequences
// removed, everything else HTML-escaped, unknown sequences kept as they are).
QString ansi_line_to_html(const QString& line);

// Output longer than 80 characters that holds both "|" and "=" is a table-like
// listing: its long lines with "|" or "=" are split at every "|", one field a line.
QString rebuild_table_output(const QString& text);

// Output as the view inserts it: no line grows past max_line characters (a
// longer one continues on a new line). line_length is the length the view's
// last line already has.
QString break_long_lines(const QString& text, int line_length, int max_line);

QString html_escape(const QString& text);

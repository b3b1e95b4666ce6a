#pragma once

#include <QString>

// Widget-free text conversions of the terminal view.

// One line with SGR colour sequences → HTML spans (cursor and erase sequences
// removed, everything else HTML-escaped, unknown sequences kept as they are).
QString ansi_line_to_html(const QString& line);

// Output longer than 80 characters that holds both "|" and "=" is a table-like
// listing: its long lines with "|" or "=" are split at every "|", one field a line.
QString rebuild_table_output(const QString& text);

// The characters that end a paragraph where QTextCursor::insertText meets them:
// "\n", "\r" ("\r\n" together makes one end), U+2029 and the two frame marks.
bool is_paragraph_end(QChar c);

// Output as the view inserts it: a paragraph holds at most max_line UTF-16
// units, and the characters past that are left out up to the next paragraph
// end. Nothing is ever added, and text within the bound comes back unchanged.
// line_length is the length the view's last paragraph already has.
QString bound_long_lines(const QString& text, int line_length, int max_line);

QString html_escape(const QString& text);

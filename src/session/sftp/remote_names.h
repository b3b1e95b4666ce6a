#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Names that a server sends in a directory listing, before they reach the
// local file system or a line of text. Pure functions, no I/O.
namespace RemoteNames {

// Whether name stands for one entry of its own directory and nothing else:
// not empty, not "." or "..", and without "/", "\\" or a NUL byte. Only such
// a name is ever used as a local name.
bool is_plain(const QByteArray& name);

// The name for a console line or a message: control bytes (a NUL among them)
// written as \xNN, bytes that are not UTF-8 as U+FFFD, and cut to max_chars
// characters with "…" after it; an empty name as "".
QString shown(const QByteArray& name, int max_chars = 80);

// Names already shown, joined for one line: at most max_names of them, then
// "…" when there were more.
QString shown_list(const QStringList& names, int max_names = 10);

}  // namespace RemoteNames

#pragma once

#include <QString>

#include <functional>

// Diagnostics for the console: one UTF-8 line per message on standard output,
// never shown in the window. Control characters in the message (from a server's
// file name or error text) are written visibly, as console_escape() shows them.
void console_line(const QString& message);

// The message with every control character but tab written as an escape: C0
// controls and DEL as "\x1b", C1 controls as "\u009b" (visible_controls).
QString console_escape(const QString& message);

// Tests capture console lines by installing a sink; an empty sink restores stdout.
void set_console_sink(std::function<void(const QString&)> sink);

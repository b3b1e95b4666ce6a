#pragma once

#include <QString>

#include <functional>

// Diagnostics for the console: one UTF-8 line per message on standard output,
// never shown in the window.
void console_line(const QString& message);

// Tests capture console lines by installing a sink; an empty sink restores stdout.
void set_console_sink(std::function<void(const QString&)> sink);

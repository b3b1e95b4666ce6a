#include "common/console.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

#include "common/plain_text.h"

namespace {
QMutex console_mutex;
std::function<void(const QString&)> console_sink;
}  // namespace

QString console_escape(const QString& message) {
    // Tabs stay: a terminal only moves the cursor for them. Every other control
    // would act on the terminal (0x9b starts a sequence on some) or break the
    // line in two.
    return visible_controls(message, QStringLiteral("\t"));
}

void console_line(const QString& message) {
    // Messages carry text from servers (file names, error texts): escaped here,
    // in one place, so that none of it reaches the terminal as a control.
    const QString line = console_escape(message);
    QMutexLocker lock(&console_mutex);
    if (console_sink) {
        console_sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void set_console_sink(std::function<void(const QString&)> sink) {
    QMutexLocker lock(&console_mutex);
    console_sink = std::move(sink);
}

#include "common/console.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace {
QMutex console_mutex;
std::function<void(const QString&)> console_sink;
}  // namespace

void console_line(const QString& message) {
    QMutexLocker lock(&console_mutex);
    if (console_sink) {
        console_sink(message);
        return;
    }
    const QByteArray bytes = message.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void set_console_sink(std::function<void(const QString&)> sink) {
    QMutexLocker lock(&console_mutex);
    console_sink = std::move(sink);
}

#pragma once

// Shared pieces of the fuzz targets: a check that stops the fuzzer on a broken
// invariant, UTF-16 validity, turning fuzz bytes into text, a silent console
// and a scratch folder that lives as long as the process.

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/console.h"

#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                       \
            std::abort();                                                                 \
        }                                                                                 \
    } while (false)

namespace fuzz {

// No lone surrogate: every high surrogate is followed by a low one and every
// low surrogate follows a high one.
inline bool is_valid_utf16(const QString& text) {
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= size || !text.at(i + 1).isLowSurrogate()) return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

inline bool all_valid_utf16(const QStringList& lines) {
    for (const QString& line : lines)
        if (!is_valid_utf16(line)) return false;
    return true;
}

inline QByteArray bytes_of(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

// The bytes as UTF-8, invalid sequences replaced: always valid UTF-16.
inline QString utf8_text(const uint8_t* data, size_t size) {
    return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

// The bytes as raw UTF-16 code units: lone surrogates included.
inline QString raw_utf16_text(const uint8_t* data, size_t size) {
    QString text;
    text.reserve(static_cast<int>(size / 2));
    for (size_t i = 0; i + 1 < size; i += 2)
        text.append(QChar(static_cast<ushort>(data[i] | (data[i + 1] << 8))));
    return text;
}

// Console lines are part of the program's behaviour but only noise here.
inline void silence_console() {
    static const bool done = [] {
        set_console_sink([](const QString&) {});
        return true;
    }();
    (void)done;
}

// A scratch folder, removed when the process ends: under $KORVEL_FUZZ_TMP when
// set (scripts/fuzz.sh gives each target its own), else in memory where possible.
inline QString scratch_dir() {
    static QTemporaryDir dir([] {
        QString base = qEnvironmentVariable("KORVEL_FUZZ_TMP");
        if (base.isEmpty())
            base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                             : QDir::tempPath();
        return QDir(base).filePath(QStringLiteral("korvel-fuzz-XXXXXX"));
    }());
    if (!dir.isValid()) std::abort();
    return dir.path();
}

}  // namespace fuzz

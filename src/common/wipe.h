#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Zeroes a secret's memory (sodium_memzero, which the compiler cannot drop)
// and empties the variable. Qt shares the data of copies: a buffer only this
// variable holds has the bytes in use zeroed; a shared one is
// only let go of, the copies that still hold it are left intact, and the
// last holder's wipe zeroes it. So wipe every copy you own, the last one last.
void wipe(QByteArray& bytes);
void wipe(QString& text);
void wipe(QStringList& texts);

// Wipes a buffer when the scope ends, on every way out.
class WipeOnExit {
public:
    explicit WipeOnExit(QByteArray& bytes) : m_bytes(bytes) {}
    ~WipeOnExit() { wipe(m_bytes); }
    Q_DISABLE_COPY(WipeOnExit)

private:
    QByteArray& m_bytes;
};

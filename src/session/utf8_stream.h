#pragma once

#include <QByteArray>
#include <QString>

// Decodes a byte stream that arrives in arbitrary chunks as UTF-8. The bytes of a
// character that a chunk boundary cut in two are kept and decoded with the next
// chunk. Bytes that are not valid UTF-8 are dropped, or, for a terminal, each
// invalid sequence (the longest start of a valid one, or a single byte) becomes
// one U+FFFD, as terminals show them.
class Utf8Stream {
public:
    enum class Invalid { Drop, Replace };

    explicit Utf8Stream(Invalid invalid = Invalid::Drop) : m_invalid(invalid) {}

    QString decode(const QByteArray& chunk);
    // Bytes held back for the next chunk (at most three).
    int pending() const { return m_pending.size(); }

private:
    Invalid m_invalid;
    QByteArray m_pending;
};

#pragma once

#include <QByteArray>
#include <QString>

// Decodes a byte stream that arrives in arbitrary chunks as UTF-8. The bytes of a
// character that a chunk boundary cut in two are kept and decoded with the next
// chunk; bytes that are not valid UTF-8 are dropped.
class Utf8Stream {
public:
    QString decode(const QByteArray& chunk);
    // Bytes held back for the next chunk (at most three).
    int pending() const { return m_pending.size(); }

private:
    QByteArray m_pending;
};

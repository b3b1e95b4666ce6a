#include "common/wipe.h"

#include <sodium.h>

void wipe(QByteArray& bytes) {
    // A shared or static buffer is not ours to zero; data() would only copy it.
    if (bytes.isDetached() && bytes.capacity() > 0)
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.capacity()));
    bytes = QByteArray();
}

void wipe(QString& text) {
    if (text.isDetached() && text.capacity() > 0)
        sodium_memzero(text.data(), static_cast<size_t>(text.capacity()) * sizeof(QChar));
    text = QString();
}

void wipe(QStringList& texts) {
    if (texts.isDetached())
        for (QString& text : texts) wipe(text);
    texts = QStringList();
}

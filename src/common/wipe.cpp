#include "common/wipe.h"

#include <sodium.h>

// Only the bytes in use are zeroed: writing over the whole capacity Qt
// reports broke other connections of the program (memory not ours to write).
void wipe(QByteArray& bytes) {
    // A shared or static buffer is not ours to zero; data() would only copy it.
    if (bytes.isDetached() && !bytes.isEmpty())
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes = QByteArray();
}

void wipe(QString& text) {
    if (text.isDetached() && !text.isEmpty())
        sodium_memzero(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text = QString();
}

void wipe(QStringList& texts) {
    if (texts.isDetached())
        for (QString& text : texts) wipe(text);
    texts = QStringList();
}

#include "session/sftp/remote_names.h"

namespace RemoteNames {

bool is_plain(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains('\\') && !name.contains('\0');
}

QString shown(const QByteArray& name, int max_chars) {
    if (name.isEmpty()) return QStringLiteral("\"\"");
    // Long enough for max_chars characters of up to four bytes each; what is
    // beyond it is never shown.
    const QByteArray head = name.left(max_chars * 4 + 4);
    QByteArray escaped;
    escaped.reserve(head.size());
    for (const char c : head) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            escaped += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        } else {
            escaped += c;
        }
    }
    QString text = QString::fromUtf8(escaped.constData(), escaped.size());
    // C1 controls and line or paragraph separators decoded from valid UTF-8.
    for (QChar& ch : text) {
        const ushort u = ch.unicode();
        if ((u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029) ch = QChar(0xfffd);
    }
    if (text.size() > max_chars || head.size() < name.size()) {
        int keep = qMin(max_chars, text.size());
        if (keep > 0 && keep < text.size() && text.at(keep - 1).isHighSurrogate()) --keep;
        text = text.left(keep) + QStringLiteral("…");
    }
    return text;
}

QString shown_list(const QStringList& names, int max_names) {
    QString text = names.mid(0, max_names).join(QStringLiteral(", "));
    if (names.size() > max_names) text += QStringLiteral(", …");
    return text;
}

}  // namespace RemoteNames

/*
 * Converts a whole byte array between two encodings with one reusable iconv descriptor, growing
 * the output as needed and failing with the byte offset of the first bad sequence.
 */
#include "common/iconv_converter.h"

#include <cerrno>
#include <cstring>

IconvConverter::IconvConverter(const char* to_code, const char* from_code)
    : m_descriptor(iconv_open(to_code, from_code)),
      m_name(QStringLiteral("%1 -> %2").arg(QLatin1String(from_code), QLatin1String(to_code))) {}

IconvConverter::~IconvConverter() {
    if (valid()) iconv_close(m_descriptor);
}

std::optional<QByteArray> IconvConverter::convert(const QByteArray& input, QString* error) {
    if (!valid()) {
        if (error) *error = QStringLiteral("不支持的编码转换 %1").arg(m_name);
        return std::nullopt;
    }
    iconv(m_descriptor, nullptr, nullptr, nullptr, nullptr);  // back to the initial state

    QByteArray output;
    // Only a first guess; the 16 spare bytes give even empty input room for a closing sequence.
    output.resize(input.size() * 2 + 16);
    char* in = const_cast<char*>(input.constData());
    size_t in_left = static_cast<size_t>(input.size());
    size_t written = 0;
    bool flushing = false;
    for (;;) {
        char* out = output.data() + written;
        size_t out_left = static_cast<size_t>(output.size()) - written;
        const size_t result = flushing ? iconv(m_descriptor, nullptr, nullptr, &out, &out_left)
                                       : iconv(m_descriptor, &in, &in_left, &out, &out_left);
        // Kept as an offset because resize() may move the buffer.
        written = static_cast<size_t>(out - output.data());
        if (result != static_cast<size_t>(-1)) {
            // The second pass, without input, writes the closing shift sequence that stateful
            // encodings need.
            if (flushing) break;
            flushing = true;
            continue;
        }
        if (errno == E2BIG) {
            // iconv has already advanced in and in_left past what it converted, so the next round
            // goes on from there.
            output.resize(output.size() * 2);
            continue;
        }
        if (error) {
            const qint64 offset = input.size() - static_cast<qint64>(in_left);
            *error = errno == EINVAL
                         ? QStringLiteral("%1: 输入在字节 %2 处不完整").arg(m_name).arg(offset)
                         : QStringLiteral("%1: 字节 %2 处的序列无效").arg(m_name).arg(offset);
        }
        return std::nullopt;
    }
    output.resize(static_cast<int>(written));
    return output;
}

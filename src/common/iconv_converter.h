#pragma once

#include <iconv.h>

#include <QByteArray>
#include <QString>
#include <optional>

// One iconv conversion descriptor; nothing else in the program closes it.
// Conversions are strict: an invalid or incomplete input sequence fails.
class IconvConverter {
public:
    IconvConverter(const char* to_code, const char* from_code);
    ~IconvConverter();
    Q_DISABLE_COPY(IconvConverter)

    bool valid() const { return m_descriptor != reinterpret_cast<iconv_t>(-1); }

    std::optional<QByteArray> convert(const QByteArray& input, QString* error);

private:
    iconv_t m_descriptor;
    QString m_name;
};

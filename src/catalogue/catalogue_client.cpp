/*
 * Retrieves the command list over HTTPS and turns the response body into text lines. fetch_lines
 * runs a signed retrieval and, if that brings nothing, a plain one; each makes up to two requests
 * that differ in how the credentials are sent. A body goes through _signature_accepted as raw
 * bytes before it is decoded, and a signed one may then be unscrambled by decrypt_content.
 * Failures travel as empty optionals, while their causes go to the console. The caller owns the
 * cancel flag, which is read between requests and handed to each of them.
 */
#include "catalogue/catalogue_client.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <exception>

#include "catalogue/text_decoding.h"
#include "common/console.h"
#include "common/https_client.h"

namespace {

const QString envelope_mark = QStringLiteral("ENCRYPTED:");
// Tried from left to right, so the order matters: Latin-1 has a character for every byte value and
// belongs last, and parse_binary_content skips the first entry because it has already tried UTF-8.
const QStringList body_encodings = {QStringLiteral("utf-8"), QStringLiteral("gbk"),
                                    QStringLiteral("gb2312"), QStringLiteral("latin1")};

// Standard alphabet; other ASCII characters (line breaks, spaces) are skipped,
// anything outside ASCII and a payload that does not end on a whole group
// are refused. Decoding stops at the padding that completes a group.
std::optional<QByteArray> decode_base64(const QString& text, QString* error) {
    QByteArray out;
    // Four characters give three bytes; the extra 3 covers the rounding down of the division.
    out.reserve(text.size() * 3 / 4 + 3);
    // quad_pos is the position within the current group of four characters, and left holds the low
    // bits of the last character that have not been written yet. "TWFu" has the values 19, 22, 5
    // and 46 and gives the bytes 77, 97 and 110 ("Man").
    int quad_pos = 0;
    int pads = 0;
    unsigned left = 0;
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (code > 0x7F) {
            *error = QStringLiteral("Base64 内容含有非ASCII字符");
            return std::nullopt;
        }
        if (code == '=') {
            // Padding counts only after two characters of a group. "QQ==" stops at the second "="
            // (2 + 2) and "QUI=" at its only one (3 + 1); whatever follows is not read. An "="
            // earlier in a group is skipped like a line break.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        unsigned value;
        if (code >= 'A' && code <= 'Z') {
            value = code - 'A';
        } else if (code >= 'a' && code <= 'z') {
            value = code - 'a' + 26;
        } else if (code >= '0' && code <= '9') {
            value = code - '0' + 52;
        } else if (code == '+') {
            value = 62;
        } else if (code == '/') {
            value = 63;
        } else {
            continue;
        }
        // A data character after a lone "=" continues the group, so padding seen before it no
        // longer counts.
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = value;
                quad_pos = 1;
                break;
            case 1:
                out.append(static_cast<char>((left << 2) | (value >> 4)));
                left = value & 0x0F;
                quad_pos = 2;
                break;
            case 2:
                out.append(static_cast<char>((left << 4) | (value >> 2)));
                left = value & 0x03;
                quad_pos = 3;
                break;
            default:
                out.append(static_cast<char>((left << 6) | value));
                quad_pos = 0;
                break;
        }
    }
    // The text ended inside a group: "QQ" or "QQ=" arrives here with quad_pos 2 and is refused. An
    // empty payload has quad_pos 0 and gives an empty array.
    if (quad_pos != 0) {
        *error = QStringLiteral("Base64 填充不正确");
        return std::nullopt;
    }
    return out;
}

// The status means something only when the exchange completed; otherwise the transport's own error
// text is used.
QString describe_failure(const HttpsResponse& response) {
    return response.completed ? QStringLiteral("HTTP错误: %1").arg(response.status)
                              : response.error;
}

void print_status_error(long status) {
    if (status == 401)
        console_line(QStringLiteral("认证失败，请检查用户名和密码"));
    else
        console_line(QStringLiteral("HTTP错误: %1").arg(status));
}

}  // namespace

// The configuration is stored by value, so later changes to the caller's object do not reach this
// client. The clock is a replaceable function that defaults to the system time in Unix seconds.
CatalogueClient::CatalogueClient(const Config& config, const CatalogueTimeouts& timeouts)
    : m_config(config),
      m_timeouts(timeouts),
      m_now([] { return QDateTime::currentSecsSinceEpoch(); }) {}

// The period must not be zero; get_encrypted_config checks this before calling. With a period of
// 60, second 125 gives "2".
QString CatalogueClient::timestamp_for(qint64 unix_seconds, qint64 period) {
    qint64 periods = unix_seconds / period;
    // Integer division truncates toward zero, so times before the epoch need one step down: -1
    // with a period of 60 gives 0 from the division and -1 after this line.
    if (unix_seconds % period != 0 && unix_seconds < 0) --periods;  // round down
    return QString::number(periods);
}

// The secret serves twice, as the HMAC key and as the start of the message, so the server has to
// build both from the same UTF-8 bytes.
QString CatalogueClient::signature_for(const QString& secret, const QString& timestamp) {
    const QByteArray key = secret.toUtf8();
    const QByteArray message = (secret + QLatin1Char(':') + timestamp).toUtf8();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toHex());
}

QStringList CatalogueClient::fetch_lines() const {
    const std::optional<QStringList> signed_lines = get_encrypted_config();
    // A retrieval that succeeded but produced an empty list counts as no result too, and leads to
    // the plain one.
    if (signed_lines && !signed_lines->isEmpty()) {
        console_line(QStringLiteral("成功获取加密配置"));
        return *signed_lines;
    }
    // Without this check a cancelled signed retrieval would still start the plain one.
    if (_cancelled()) return QStringList();
    return get_plain_config().value_or(QStringList());
}

std::optional<QStringList> CatalogueClient::get_encrypted_config() const {
    try {
        // timestamp_for divides by the period, so zero has to be stopped here; a negative period
        // is refused along with it.
        if (m_config.catalogue_period <= 0) {
            console_line(QStringLiteral("获取加密配置失败: 签名周期无效"));
            return std::nullopt;
        }
        // One timestamp for both attempts, even if a period boundary passes between them.
        const QString timestamp = timestamp_for(m_now(), m_config.catalogue_period);
        const QString signature = signature_for(m_config.catalogue_secret, timestamp);

        HttpsRequest request;
        request.url = m_config.catalogue_url;
        request.ca_file = m_config.catalogue_ca_file;
        request.cancel = m_cancel;
        request.headers = {
            "X-App-Signature: " + signature.toLatin1(),
            "X-Timestamp: " + timestamp.toLatin1(),
            "User-Agent: KorvelSSH/2.1.0",
            "Accept: application/octet-stream, text/plain, */*",
            "Cache-Control: no-cache",
        };
        request.basic_auth = true;
        request.user = m_config.catalogue_user;
        request.password = m_config.catalogue_password;
        request.connect_timeout_ms = m_timeouts.signed_first_ms;
        request.idle_timeout_ms = m_timeouts.signed_first_ms;

        const HttpsResponse first = https_get(request);
        if (first.completed && first.status == 200) {
            console_line(QStringLiteral("成功获取.txt文件，大小: %1 字节").arg(first.body.size()));
            // A refused signature ends the signed retrieval at once, without the second attempt.
            // fetch_lines may still go on to the plain retrieval, which applies the same check.
            if (!_signature_accepted(first)) return std::nullopt;
            return _signed_body_lines(first.body);
        }
        if (first.completed)
            print_status_error(first.status);
        else
            console_line(QStringLiteral("第一次请求失败: %1").arg(first.error));
        if (_cancelled()) return std::nullopt;

        // The second attempt writes the Authorization header itself instead of leaving it to the
        // basic_auth option. It is appended, so the signature and timestamp headers of the first
        // attempt are sent again. Any 2xx status is accepted here, where the first attempt wanted
        // exactly 200.
        request.basic_auth = false;
        request.headers.append(
            basic_authorization_header(m_config.catalogue_user, m_config.catalogue_password));
        request.connect_timeout_ms = m_timeouts.signed_second_ms;
        request.idle_timeout_ms = m_timeouts.signed_second_ms;

        const HttpsResponse second = https_get(request);
        if (second.completed && second.status >= 200 && second.status <= 299) {
            console_line(QStringLiteral("第二次请求成功，大小: %1 字节").arg(second.body.size()));
            if (!_signature_accepted(second)) return std::nullopt;
            return _signed_body_lines(second.body);
        }
        console_line(QStringLiteral("第二次请求失败: %1").arg(describe_failure(second)));
        return std::nullopt;
    } catch (const std::exception& e) {
        console_line(QStringLiteral("获取加密配置失败: %1").arg(QString::fromLocal8Bit(e.what())));
        return std::nullopt;
    }
}

// Checks run from cheap to costly, and each failure leaves through refuse, which prints the reason
// and returns false. The signature covers the body as received, so this must be called before any
// decoding or unscrambling.
bool CatalogueClient::_signature_accepted(const HttpsResponse& response) const {
    if (m_config.catalogue_public_key.isEmpty()) return true;
    const auto refuse = [](const QString& why) {
        console_line(QStringLiteral("命令目录签名校验失败，已拒绝该目录: %1").arg(why));
        return false;
    };
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0) return refuse(QStringLiteral("libsodium 初始化失败"));
    const auto key =
        QByteArray::fromBase64Encoding(m_config.catalogue_public_key.trimmed().toLatin1(),
                                       QByteArray::AbortOnBase64DecodingErrors);
    // The length has to be checked before verification, because crypto_sign_verify_detached takes
    // bare pointers and reads a fixed 32 bytes of key and 64 bytes of signature.
    if (!key || key.decoded.size() != crypto_sign_PUBLICKEYBYTES)
        return refuse(QStringLiteral("配置值 catalogue_public_key 不是有效的Ed25519公钥(Base64)"));
    const QByteArray header = header_value(response, QByteArray(signature_header).toLower());
    // Null stands for an absent header. A header that is present but empty passes this test and is
    // refused by the length check below.
    if (header.isNull())
        return refuse(QStringLiteral("响应中没有 %1 头").arg(QLatin1String(signature_header)));
    const auto signature =
        QByteArray::fromBase64Encoding(header, QByteArray::AbortOnBase64DecodingErrors);
    if (!signature || signature.decoded.size() != crypto_sign_BYTES)
        return refuse(QStringLiteral("签名格式无效"));
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature.decoded.constData()),
            reinterpret_cast<const unsigned char*>(response.body.constData()),
            static_cast<unsigned long long>(response.body.size()),
            reinterpret_cast<const unsigned char*>(key.decoded.constData())) != 0)
        return refuse(QStringLiteral("签名与内容不符"));
    console_line(QStringLiteral("命令目录签名校验通过"));
    return true;
}

// decrypt_content also returns bodies without the envelope mark, so the fallback is reached when
// unscrambling failed or the text was empty. It then reads the same body as it stands.
std::optional<QStringList> CatalogueClient::_signed_body_lines(const QByteArray& body) const {
    const std::optional<QString> text = decrypt_content(body, m_config.catalogue_secret);
    if (text && !text->isEmpty()) return split_lines(*text);
    console_line(QStringLiteral("解密失败，尝试直接解析文本内容"));
    return parse_binary_content(body);
}

std::optional<QStringList> CatalogueClient::get_plain_config() const {
    console_line(QStringLiteral("加密配置获取失败，尝试普通配置"));

    HttpsRequest request;
    request.url = m_config.catalogue_url;
    request.ca_file = m_config.catalogue_ca_file;
    request.cancel = m_cancel;
    request.basic_auth = true;
    request.user = m_config.catalogue_user;
    request.password = m_config.catalogue_password;
    request.connect_timeout_ms = m_timeouts.plain_first_ms;
    request.idle_timeout_ms = m_timeouts.plain_first_ms;

    std::optional<QStringList> lines;
    const HttpsResponse first = https_get(request);
    if (first.completed && first.status == 200) {
        // A refusal returns directly, so neither the second attempt nor the closing message below
        // follows.
        if (!_signature_accepted(first)) return std::nullopt;
        lines = _plain_body_lines(first.body);
    } else if (first.completed)
        print_status_error(first.status);
    else
        console_line(QStringLiteral("普通配置请求失败: %1").arg(first.error));

    // lines is also unset when a 200 response had a body that gave no text, so that case gets a
    // second attempt as well.
    if (!lines && !_cancelled()) {
        request.basic_auth = false;
        // The header list is replaced rather than extended, as the plain request carries no
        // signature headers.
        request.headers = {
            basic_authorization_header(m_config.catalogue_user, m_config.catalogue_password)};
        request.connect_timeout_ms = m_timeouts.plain_second_ms;
        request.idle_timeout_ms = m_timeouts.plain_second_ms;
        const HttpsResponse second = https_get(request);
        if (second.completed && second.status >= 200 && second.status <= 299) {
            if (!_signature_accepted(second)) return std::nullopt;
            lines = _plain_body_lines(second.body);
        } else if (second.completed)
            print_status_error(second.status);
        else
            console_line(QStringLiteral("普通配置第二次请求失败: %1").arg(second.error));
    }

    if (!lines) console_line(QStringLiteral("远程获取失败，程序将无法显示脚本命令"));
    return lines;
}

std::optional<QStringList> CatalogueClient::_plain_body_lines(const QByteArray& body) const {
    for (const QString& encoding : body_encodings) {
        const std::optional<QString> text = decode_as(body, encoding);
        if (!text) continue;
        console_line(QStringLiteral("成功使用编码: %1").arg(encoding));
        // An empty text would be empty in the other encodings too, so the loop ends and the body
        // is reported as unusable, which lets get_plain_config try again.
        if (text->isEmpty()) break;
        console_line(QStringLiteral("成功获取普通配置: %1").arg(m_config.catalogue_url));
        return split_lines(*text);
    }
    console_line(QStringLiteral("所有编码方式都失败了"));
    return std::nullopt;
}

std::optional<QString> CatalogueClient::decrypt_content(const QByteArray& encrypted_content,
                                                        const QString& secret) {
    try {
        std::optional<QString> text;
        for (const QString& encoding : body_encodings) {
            text = decode_as(encrypted_content, encoding);
            if (text) break;
        }
        // The mark is looked for only at the very start of the decoded text and in exactly this
        // case; other text is returned unchanged.
        if (text->startsWith(envelope_mark))
            return _xor_decrypt(text->mid(envelope_mark.size()), secret);
        return text;
    } catch (const std::exception& e) {
        console_line(QStringLiteral("解密失败: %1").arg(QString::fromLocal8Bit(e.what())));
        return std::nullopt;
    }
}

std::optional<QString> CatalogueClient::_xor_decrypt(const QString& encrypted_text,
                                                     const QString& key) {
    QString error;
    std::optional<QByteArray> data = decode_base64(encrypted_text, &error);
    std::optional<QString> text;
    if (data) {
        const QByteArray key_bytes = key.toUtf8();
        // An empty key would make the modulo below divide by zero.
        if (key_bytes.isEmpty()) {
            error = QStringLiteral("密钥为空");
        } else {
            // XOR undoes itself, so the step that scrambled the text also restores it. The key
            // repeats over the data: with a 3-byte key, byte 4 is combined with key byte 1.
            for (int i = 0; i < data->size(); ++i)
                (*data)[i] = static_cast<char>((*data)[i] ^ key_bytes[i % key_bytes.size()]);
            // A wrong key usually yields bytes that are not valid UTF-8, so the strict decoding
            // also serves as the test of the key.
            text = decode_utf8_strict(*data);
            if (!text) error = QStringLiteral("解密结果不是有效的UTF-8");
        }
    }
    if (!text) console_line(QStringLiteral("异或解密失败: %1").arg(error));
    return text;
}

// Reads the bytes without looking for the envelope mark. Strict UTF-8 goes first, and the
// remaining encodings are tried only when it rejects the bytes.
std::optional<QStringList> CatalogueClient::parse_binary_content(const QByteArray& content_bytes) {
    try {
        if (const std::optional<QString> text = decode_utf8_strict(content_bytes)) {
            console_line(QStringLiteral("成功使用UTF-8解码.bin文件"));
            return split_lines(*text);
        }
        console_line(QStringLiteral("UTF-8解码失败，尝试其他编码"));
        for (const QString& encoding : body_encodings.mid(1)) {
            if (const std::optional<QString> text = decode_as(content_bytes, encoding)) {
                console_line(QStringLiteral("成功使用 %1 解码.bin文件").arg(encoding));
                return split_lines(*text);
            }
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        console_line(
            QStringLiteral("解析二进制内容失败: %1").arg(QString::fromLocal8Bit(e.what())));
        return std::nullopt;
    }
}

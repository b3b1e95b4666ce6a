#include "common/json_file.h"

namespace JsonFile {

namespace {
struct TooDeep {};
}  // namespace

std::optional<nlohmann::json> parse(const QByteArray& bytes, QString* error, int depth) {
    // The callback sees each value's depth as the parser opens it, so a deep
    // file is given up at that depth, before anything deeper is built.
    const nlohmann::json::parser_callback_t limit_depth =
        [depth](int level, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (level > depth) throw TooDeep();
            return true;
        };
    try {
        return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(),
                                     limit_depth);
    } catch (const TooDeep&) {
        *error = QStringLiteral("JSON 嵌套层数超过 %1 层").arg(depth);
    } catch (const nlohmann::json::exception& e) {
        *error = error_text(e.what());
    }
    return std::nullopt;
}

QString error_text(const char* what) {
    QString text = QString::fromUtf8(what);
    if (text.startsWith(QLatin1Char('['))) {
        const int end = text.indexOf(QLatin1String("] "));
        if (end > 0) text = text.mid(end + 2);
    }
    return text;
}

}  // namespace JsonFile

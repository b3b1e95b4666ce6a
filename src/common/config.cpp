/*
 * Builds the settings by laying config.json over the compiled-in defaults, and derives host,
 * domain and path parts from the catalogue URL. load() replaces members one at a time and has no
 * failure result: whatever is missing or cannot be used keeps its built-in value, and problems are
 * reported on the console. The derived parts are computed at each call, so an overridden URL
 * carries through to them.
 */
#include "common/config.h"

#include <QFileInfo>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "common/app_paths.h"
#include "common/console.h"
#include "common/json_file.h"
#include "common/password_protector.h"
#include "common/regular_file.h"

namespace {
// The file holds a few addresses and names; anything far larger is not ours.
constexpr qint64 kMaxConfigSize = 1024 * 1024;
}  // namespace

Config Config::defaults() {
    Config config;
    config.website_url = QStringLiteral(KORVEL_DEFAULT_URL_WEBSITE);
    config.hosting_url = QStringLiteral(KORVEL_DEFAULT_URL_HOSTING);
    config.channel_url = QStringLiteral(KORVEL_DEFAULT_URL_CHANNEL);
    config.repository_url = QStringLiteral(KORVEL_DEFAULT_URL_REPOSITORY);
    config.tutorial_url = QStringLiteral(KORVEL_DEFAULT_URL_TUTORIAL);
    config.rights_notice = QStringLiteral(KORVEL_DEFAULT_RIGHTS_NOTICE);
    config.contact_handle = QStringLiteral(KORVEL_DEFAULT_CONTACT_HANDLE);
    config.catalogue_url = QStringLiteral(KORVEL_DEFAULT_CATALOGUE_URL);
    config.catalogue_user = QStringLiteral(KORVEL_DEFAULT_CATALOGUE_USER);
    config.catalogue_password = QStringLiteral(KORVEL_DEFAULT_CATALOGUE_PASSWORD);
    config.catalogue_secret = QStringLiteral(KORVEL_DEFAULT_CATALOGUE_SECRET);
    config.catalogue_period = KORVEL_DEFAULT_CATALOGUE_PERIOD;
    config.script_host = QStringLiteral(KORVEL_DEFAULT_SCRIPT_HOST);
    return config;
}

Config Config::load(const AppPaths& paths) {
    Config config = defaults();
    const QString path = paths.settings_file("config.json");
    if (!QFileInfo::exists(path)) return config;
    QString error;
    std::optional<nlohmann::json> parsed;
    if (const auto bytes = read_regular_file(path, kMaxConfigSize, &error))
        parsed = JsonFile::parse(*bytes, &error);
    // Reading and parsing share one error text, so this branch handles both an unreadable file and
    // malformed JSON.
    if (!parsed) {
        console_line(QStringLiteral("读取配置文件失败: %1").arg(error));
        return config;
    }
    const nlohmann::json& json = *parsed;
    if (!json.is_object()) {
        console_line(QStringLiteral("读取配置文件失败: 不是JSON对象"));
        return config;
    }
    // A member that is absent or not a string leaves the target alone. An empty string is still a
    // string and does replace the default.
    const auto text = [&json](const char* key, QString* target) {
        const auto it = json.find(key);
        if (it != json.end() && it->is_string())
            *target = QString::fromStdString(it->get<std::string>());
    };
    text("website_url", &config.website_url);
    text("hosting_url", &config.hosting_url);
    text("channel_url", &config.channel_url);
    text("repository_url", &config.repository_url);
    text("tutorial_url", &config.tutorial_url);
    text("rights_notice", &config.rights_notice);
    text("contact_handle", &config.contact_handle);
    text("catalogue_url", &config.catalogue_url);
    text("catalogue_user", &config.catalogue_user);
    text("catalogue_ca_file", &config.catalogue_ca_file);
    text("catalogue_public_key", &config.catalogue_public_key);
    text("ftp_ca_file", &config.ftp_ca_file);
    text("script_host", &config.script_host);
    const auto period = json.find("catalogue_period");
    // Only a positive integer replaces the default: 0, -5, "60" and 60.0 are all passed over, the
    // last because JSON reads it as a floating-point number.
    if (period != json.end() && period->is_number_integer() && period->get<qint64>() > 0)
        config.catalogue_period = period->get<qint64>();

    const PasswordProtector protector = PasswordProtector::for_paths(paths);
    // Reads into a local first, so the stored form never lands in the Config. An empty value keeps
    // the default, unlike in text(), and so does one that cannot be decrypted; the console line
    // then names the key and the error.
    const auto secret = [&](const char* key, QString* target) {
        QString stored;
        text(key, &stored);
        if (stored.isEmpty()) return;
        QString error;
        if (const auto clear = protector.unprotect(stored, &error))
            *target = *clear;
        else
            console_line(QStringLiteral("配置值 %1 无法解密: %2").arg(QLatin1String(key), error));
    };
    secret("catalogue_password", &config.catalogue_password);
    secret("catalogue_secret", &config.catalogue_secret);
    return config;
}

QString Config::catalogue_host() const { return QUrl(catalogue_url).host(); }

// Drops the first label only: "api.example.com" gives "example.com". A host without a dot is
// returned whole.
QString Config::catalogue_domain() const {
    const QString host = catalogue_host();
    const int dot = host.indexOf('.');
    return dot < 0 ? host : host.mid(dot + 1);
}

// Empty parts are skipped, so a leading or doubled slash does not matter: the path
// "//v1.tools/list" gives "v1.tools".
QString Config::catalogue_segment() const {
    const QStringList segments = QUrl(catalogue_url).path().split('/', Qt::SkipEmptyParts);
    return segments.isEmpty() ? QString() : segments.first();
}

// Section -1 is the text after the last dot: "v1.tools" gives "tools", and a segment without a dot
// comes back whole.
QString Config::segment_tail() const { return catalogue_segment().section('.', -1); }

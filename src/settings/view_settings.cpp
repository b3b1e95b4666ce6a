#include "settings/view_settings.h"

#include <nlohmann/json.hpp>

#include "common/app_paths.h"
#include "common/json_file.h"
#include "common/private_files.h"
#include "common/regular_file.h"

namespace {
// The file is a few bytes; anything far larger is not ours.
constexpr qint64 kMaxFileSize = 64 * 1024;
}  // namespace

const QString ViewSettings::file_name = QStringLiteral("view_settings.json");

ViewSettings ViewSettings::read(const AppPaths& paths) {
    ViewSettings settings;
    QString error;
    const std::optional<QByteArray> bytes =
        read_regular_file(paths.settings_file(file_name), kMaxFileSize, &error);
    if (!bytes) return settings;
    const std::optional<nlohmann::json> root = JsonFile::parse(*bytes, &error);
    if (!root || !root->is_object()) return settings;
    const auto terminal_mode = root->find("terminal_mode");
    if (terminal_mode != root->end() && terminal_mode->is_boolean())
        settings.terminal_mode = terminal_mode->get<bool>();
    return settings;
}

QByteArray ViewSettings::format() const {
    return terminal_mode ? QByteArrayLiteral("{\"terminal_mode\": true}")
                         : QByteArrayLiteral("{\"terminal_mode\": false}");
}

bool ViewSettings::write(const AppPaths& paths, QString* error) const {
    return make_private_dir(paths.settings_dir(), error) &&
           write_private_file(paths.settings_file(file_name), format(), error);
}

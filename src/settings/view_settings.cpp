#include "settings/view_settings.h"

#include <QFile>
#include <nlohmann/json.hpp>

#include "common/app_paths.h"
#include "common/private_files.h"

namespace {
// The file is a few bytes; anything far larger is not ours.
constexpr qint64 kMaxFileSize = 64 * 1024;
}  // namespace

const QString ViewSettings::file_name = QStringLiteral("view_settings.json");

ViewSettings ViewSettings::read(const AppPaths& paths) {
    ViewSettings settings;
    QFile file(paths.settings_file(file_name));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileSize) return settings;
    const QByteArray bytes = file.readAll();
    const nlohmann::json root =
        nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!root.is_object()) return settings;  // a parse error included
    const auto terminal_mode = root.find("terminal_mode");
    if (terminal_mode != root.end() && terminal_mode->is_boolean())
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

/*
 * Converts ViewSettings to and from a small JSON object on disk. read() starts from the defaults
 * and replaces a member only when the file holds a usable value; its error texts are dropped, so
 * the caller can't tell a missing file from a broken one. write() stores the bytes that format()
 * builds. A new member has to be added to read(), format() and operator== together, or it is lost
 * on one of those paths.
 */
#include "settings/view_settings.h"

#include <QStringList>
#include <nlohmann/json.hpp>

#include "common/app_paths.h"
#include "common/json_file.h"
#include "common/private_files.h"
#include "common/regular_file.h"

namespace {
// The file is a few bytes; anything far larger is not ours.
constexpr qint64 kMaxFileSize = 64 * 1024;
// A font family name longer than this is not one.
constexpr int kMaxFamilyLength = 256;

// Only a JSON boolean counts: a 1 or a "true" in quotes leaves *value at the default it came with.
void _read_bool(const nlohmann::json& root, const char* name, bool* value) {
    const auto found = root.find(name);
    if (found != root.end() && found->is_boolean()) *value = found->get<bool>();
}

// A number written with a fraction, such as 13.0, is no integer to the parser and leaves *value
// alone. The clamp runs in 64 bits before the narrowing, so 5000000000 ends at high instead of
// wrapping; a font_size of 100 gives 48 and one of 2 gives 6.
void _read_int(const nlohmann::json& root, const char* name, int low, int high, int* value) {
    const auto found = root.find(name);
    if (found == root.end() || !found->is_number_integer()) return;
    const qint64 number = found->get<qint64>();
    *value = static_cast<int>(qBound<qint64>(low, number, high));
}

// The value goes in as it is, so it must already be JSON text: a string needs its quotes and
// escapes beforehand.
QByteArray _member(const char* name, const QByteArray& value) {
    return QByteArray("\"") + name + "\": " + value;
}

QByteArray _flag(bool value) {
    return value ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
}
}  // namespace

const QString ViewSettings::file_name = QStringLiteral("view_settings.json");

ViewSettings ViewSettings::read(const AppPaths& paths) {
    ViewSettings settings;
    QString error;
    const std::optional<QByteArray> bytes =
        read_regular_file(paths.settings_file(file_name), kMaxFileSize, &error);
    if (!bytes) return settings;
    const std::optional<nlohmann::json> root = JsonFile::parse(*bytes, &error);
    // An array or a bare number parses as well, so the type is checked before members are looked
    // up.
    if (!root || !root->is_object()) return settings;
    _read_bool(*root, "terminal_mode", &settings.terminal_mode);
    const auto family = root->find("font_family");
    if (family != root->end() && family->is_string()) {
        // Trimmed before the length check; a name of nothing but spaces becomes empty, which is
        // the built-in choice.
        const QString name = QString::fromStdString(family->get<std::string>()).trimmed();
        if (name.size() <= kMaxFamilyLength) settings.font_family = name;
    }
    _read_int(*root, "font_size", kMinFontSize, kMaxFontSize, &settings.font_size);
    _read_int(*root, "scrollback_lines", kMinScrollback, kMaxScrollback,
              &settings.scrollback_lines);
    _read_bool(*root, "cursor_blink", &settings.cursor_blink);
    _read_bool(*root, "confirm_paste", &settings.confirm_paste);
    _read_bool(*root, "log_time_stamps", &settings.log_time_stamps);
    return settings;
}

// terminal_mode is written even at its default, so the object is never empty; the others appear
// only when they differ from a fresh ViewSettings. Changing a default therefore also changes what
// existing files without that member mean.
QByteArray ViewSettings::format() const {
    const ViewSettings defaults;
    QList<QByteArray> members{_member("terminal_mode", _flag(terminal_mode))};
    if (!font_family.isEmpty()) {
        const std::string name = nlohmann::json(font_family.toStdString()).dump(-1, ' ', true);
        members << _member("font_family", QByteArray::fromStdString(name));
    }
    if (font_size != defaults.font_size)
        members << _member("font_size", QByteArray::number(font_size));
    if (scrollback_lines != defaults.scrollback_lines)
        members << _member("scrollback_lines", QByteArray::number(scrollback_lines));
    if (cursor_blink != defaults.cursor_blink)
        members << _member("cursor_blink", _flag(cursor_blink));
    if (confirm_paste != defaults.confirm_paste)
        members << _member("confirm_paste", _flag(confirm_paste));
    if (log_time_stamps != defaults.log_time_stamps)
        members << _member("log_time_stamps", _flag(log_time_stamps));
    QByteArray bytes = "{";
    for (int i = 0; i < members.size(); ++i) bytes += (i ? ", " : "") + members[i];
    return bytes + "}";
}

// The directory comes first because the file is created in it; if that fails, the file is not
// attempted.
bool ViewSettings::write(const AppPaths& paths, QString* error) const {
    return make_private_dir(paths.settings_dir(), error) &&
           write_private_file(paths.settings_file(file_name), format(), error);
}

bool ViewSettings::operator==(const ViewSettings& other) const {
    return terminal_mode == other.terminal_mode && font_family == other.font_family &&
           font_size == other.font_size && scrollback_lines == other.scrollback_lines &&
           cursor_blink == other.cursor_blink && confirm_paste == other.confirm_paste &&
           log_time_stamps == other.log_time_stamps;
}

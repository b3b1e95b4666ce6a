/*
 * Writes connection settings as one small JSON object and reads them back in two ways. save()
 * seals the password, has format() build the text and replaces the file in one step.
 * read_for_dialog fills in defaults for missing text members and keeps what it read before an
 * error, so a form can still be shown. read_target is for making a connection: it wants the
 * members of an enabled file complete and turns the port into a number. read_tunnel wraps it for
 * the proxy file and merges its two kinds of error into one.
 */
#include "settings/settings_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <climits>
#include <nlohmann/json.hpp>

#include "common/app_paths.h"
#include "common/json_file.h"
#include "common/password_protector.h"
#include "common/private_files.h"
#include "common/regular_file.h"
#include "common/typed_input.h"

using nlohmann::json;

namespace SettingsFile {

namespace {
// Settings files are a few hundred bytes; anything far larger is not ours.
constexpr qint64 max_settings_size = 1024 * 1024;

QByteArray json_string(const QString& text) {
    const std::string dumped = json(text.toStdString()).dump(-1, ' ', true);
    return QByteArray::fromStdString(dumped);
}

// The length is passed along, so a NUL character inside a JSON string does not cut the text short.
QString from_std(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

QString missing_member(const char* name) {
    return QStringLiteral("缺少成员 \"%1\"").arg(QLatin1String(name));
}

QString wrong_type(const char* name) {
    return QStringLiteral("成员 \"%1\" 的类型不正确").arg(QLatin1String(name));
}

// Judges a value of whatever type by its content: 0, "", [] and null count as off, while 1, [0]
// and even the text "false" count as on. read_target uses it for "enabled"; read_for_dialog
// accepts a boolean there and nothing else.
bool truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<qint64>() != 0;
        case json::value_t::number_unsigned:
            return value.get<quint64>() != 0;
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        default:
            return !value.empty();
    }
}

// The port as the dialogs show it: text as is, a number as its decimal text.
std::optional<QString> port_text(const json& value) {
    if (value.is_string()) return from_std(value.get_ref<const std::string&>());
    // dump() gives the number as JSON writes it, so 21 is shown as "21" and 21.5 as "21.5".
    if (value.is_number()) return from_std(value.dump());
    return std::nullopt;
}

// A value that is no text is named by its type only: it is never dumped.
std::optional<AuthMethod> read_auth(const json& value, QString* error) {
    if (!value.is_string()) {
        *error = wrong_type("auth");
        return std::nullopt;
    }
    const std::optional<AuthMethod> method =
        auth_method_from_name(from_std(value.get_ref<const std::string&>()));
    // The value is known to be a string here, and dump() shows it in quotes with its special
    // characters escaped.
    if (!method) *error = QStringLiteral("成员 \"auth\" 的值无效: %1").arg(from_std(value.dump()));
    return method;
}

// The size limit applies while reading, before the parser sees a byte. An empty result means that
// one of the two steps failed.
std::optional<json> parse_file(const QString& path, QString* error) {
    const std::optional<QByteArray> bytes = read_regular_file(path, max_settings_size, error);
    if (!bytes) return std::nullopt;
    return JsonFile::parse(*bytes, error);
}
}  // namespace

// The limits are those of int, so that the cast cannot change the value: "3000000000" is above
// INT_MAX (2147483647) and gives no number.
std::optional<int> port_from_text(const QString& text) {
    const std::optional<qint64> number = parse_whole_number(text, nullptr);
    if (!number || *number < INT_MIN || *number > INT_MAX) return std::nullopt;
    return static_cast<int>(*number);
}

// Built by hand to keep a fixed order of members, which a default nlohmann object would sort by
// name. The password is written as it stands, so the caller must have sealed it already, as save()
// does.
QByteArray format(const ConnectionSettings& stored) {
    QByteArray out = "{\"enabled\": ";
    out += stored.enabled ? "true" : "false";
    out += ", \"host\": " + json_string(stored.host);
    out += ", \"port\": " + json_string(stored.port);
    out += ", \"username\": " + json_string(stored.username);
    out += ", \"password\": " + json_string(stored.password);
    // Unset means that the dialog has no such setting, and the member is left out; a set false is
    // still written.
    if (stored.tls) out += QByteArray(", \"tls\": ") + (*stored.tls ? "true" : "false");
    // A password login leaves out both members, and the readers take their absence as just that. A
    // key path is therefore not kept once the method is password.
    if (stored.auth != AuthMethod::password) {
        out += ", \"auth\": " + json_string(auth_method_name(stored.auth));
        out += ", \"key_file\": " + json_string(stored.key_file);
    }
    out += '}';
    return out;
}

// Sealing comes before the disk is touched, so a failure there leaves the old file as it was. An
// empty password is stored as empty text, without sealing.
bool save(const AppPaths& paths, const QString& file_name, const ConnectionSettings& settings,
          const PasswordProtector& protector, QString* error) {
    ConnectionSettings stored = settings;
    if (!settings.password.isEmpty()) {
        const auto sealed = protector.protect(settings.password, error);
        if (!sealed) return false;
        stored.password = *sealed;
    }
    const QString dir = paths.settings_dir();
    if (!make_private_dir(dir, error)) return false;
    // QSaveFile writes to a temporary file beside the target and puts it in place on commit().
    // Until then the old settings stay readable, and the directory has to exist first.
    QSaveFile file(paths.settings_file(file_name));
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // Set on the new file before anything is written to it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = format(stored);
    // The order matters: commit() is reached only when the full length was written and flushed, so
    // a short write cannot replace a good file.
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit()) {
        *error = file.errorString();
        // Called after the message was taken, because cancelling sets an error text of its own.
        file.cancelWriting();
        return false;
    }
    return true;
}

// Stops at the first bad member with load.error set; fields read earlier stay filled and later
// ones stay unset. With a "port" of true, for example, the host is there but user name and
// password are not.
DialogLoad read_for_dialog(const QString& path, const ConnectionSettings& defaults,
                           const PasswordProtector& protector) {
    DialogLoad load;
    // A missing file is no error: exists stays false, and the defaults are not copied into the
    // fields.
    if (!QFileInfo::exists(path)) return load;
    load.exists = true;
    const auto parsed = parse_file(path, &load.error);
    if (!parsed) return load;
    const json& root = *parsed;
    if (!root.is_object()) {
        load.error = QStringLiteral("设置文件不是 JSON 对象");
        return load;
    }
    DialogFields& fields = load.fields;

    const auto enabled = root.find("enabled");
    if (enabled == root.end()) {
        fields.enabled = defaults.enabled;
    } else if (enabled->is_boolean()) {
        fields.enabled = enabled->get<bool>();
    } else {
        load.error = wrong_type("enabled");
        return load;
    }

    // Ties a member's name to the field it fills and to the default used when it is absent. The
    // field's address also serves below to pick out the port and the password.
    struct TextMember {
        const char* name;
        std::optional<QString>* field;
        QString fallback;
    };
    const TextMember members[] = {{"host", &fields.host, defaults.host},
                                  {"port", &fields.port, defaults.port},
                                  {"username", &fields.username, defaults.username},
                                  {"password", &fields.password, defaults.password}};
    for (const TextMember& member : members) {
        const auto found = root.find(member.name);
        if (found == root.end()) {
            *member.field = member.fallback;
            // A default goes in as it is; the skip matters for the password, since a fallback is
            // plain text and must not go through unprotect().
            continue;
        }
        std::optional<QString> text;
        if (member.field == &fields.port)
            text = port_text(*found);
        else if (found->is_string())
            text = from_std(found->get_ref<const std::string&>());
        if (!text) {
            load.error = wrong_type(member.name);
            return load;
        }
        // The file holds the sealed form. If it cannot be opened the field stays unset, so the
        // sealed text does not end up in the form.
        if (member.field == &fields.password) {
            text = protector.unprotect(*text, &load.error);
            if (!text) return load;
        }
        *member.field = *text;
    }
    const auto tls = root.find("tls");
    // An absent member leaves the optional unset, which lets the dialog choose what absence means.
    if (tls != root.end()) {
        if (!tls->is_boolean()) {
            load.error = wrong_type("tls");
            return load;
        }
        fields.tls = tls->get<bool>();
    }
    const auto auth = root.find("auth");
    if (auth != root.end()) {
        fields.auth = read_auth(*auth, &load.error);
        if (!fields.auth) return load;
    }
    const auto key_file = root.find("key_file");
    // Checked whatever "auth" says, unlike in read_target, which looks at it for key file logins
    // alone.
    if (key_file != root.end()) {
        if (!key_file->is_string()) {
            load.error = wrong_type("key_file");
            return load;
        }
        fields.key_file = from_std(key_file->get_ref<const std::string&>());
    }
    return load;
}

// Has three outcomes. No value means the file could not be read or is no JSON object, with *error
// set. A value with member_error means the settings are on but unusable, and target is then only
// partly filled. Otherwise the result is complete, or enabled is false.
std::optional<ReadResult> read_target(const QString& path, const PasswordProtector& protector,
                                      QString* error) {
    ReadResult result;
    if (!QFileInfo::exists(path)) return result;
    const auto parsed = parse_file(path, error);
    if (!parsed) return std::nullopt;
    const json& root = *parsed;
    if (!root.is_object()) {
        *error = QStringLiteral("设置文件不是 JSON 对象");
        return std::nullopt;
    }
    const auto enabled = root.find("enabled");
    result.enabled = enabled != root.end() && truthy(*enabled);
    // Settings that are switched off are not checked further, so a bad port or password in them
    // raises no error.
    if (!result.enabled) return result;
    // Only true itself asks for TLS; a file from before the member reads as plain FTP.
    const auto tls = root.find("tls");
    result.target.tls = tls != root.end() && tls->is_boolean() && tls->get<bool>();

    ConnectionTarget& target = result.target;
    struct TextMember {
        const char* name;
        QString* field;
    };
    const TextMember members[] = {
        {"host", &target.host}, {"username", &target.username}, {"password", &target.password}};
    // The first missing or mistyped member in table order is the one reported. target.password
    // holds the sealed form after this loop.
    for (const TextMember& member : members) {
        const auto found = root.find(member.name);
        if (found == root.end()) {
            result.member_error = missing_member(member.name);
            return result;
        }
        if (!found->is_string()) {
            result.member_error = wrong_type(member.name);
            return result;
        }
        *member.field = from_std(found->get_ref<const std::string&>());
    }
    const auto port = root.find("port");
    if (port == root.end()) {
        result.member_error = missing_member("port");
        return result;
    }
    std::optional<int> number;
    // Must be asked before is_number_integer(), which is true for unsigned values too. Values up
    // to 2147483647 pass; 3000000000 leaves number empty and is reported below.
    if (port->is_number_unsigned()) {
        if (port->get<quint64>() <= quint64(INT_MAX))
            number = static_cast<int>(port->get<quint64>());
    } else if (port->is_number_integer()) {
        // The lower limit is enough: nlohmann's parser stores numbers without a minus sign as
        // unsigned, so those went to the branch above. A number such as 21.0 matches no branch and
        // is refused.
        if (port->get<qint64>() >= INT_MIN) number = static_cast<int>(port->get<qint64>());
    } else if (port->is_string())
        number = port_from_text(from_std(port->get_ref<const std::string&>()));
    if (!number) {
        // Only text and numbers are shown; anything else is named by its type.
        result.member_error = port->is_string() || port->is_number()
                                  ? QStringLiteral("端口号无效: %1").arg(from_std(port->dump()))
                                  : wrong_type("port");
        return result;
    }
    target.port = *number;
    // Replaces the sealed password by the clear one only on success; on failure the reason lands
    // in member_error.
    const auto clear = protector.unprotect(target.password, &result.member_error);
    if (!clear) return result;
    target.password = *clear;
    // A file from before key logins has neither member: a password login.
    const auto auth = root.find("auth");
    if (auth != root.end()) {
        const std::optional<AuthMethod> method = read_auth(*auth, &result.member_error);
        if (!method) return result;
        target.auth = *method;
    }
    // format() writes "key_file" for agent logins as well, but it is needed, and so required, for
    // this method alone.
    if (target.auth == AuthMethod::key_file) {
        const auto key_file = root.find("key_file");
        if (key_file == root.end()) {
            result.member_error = missing_member("key_file");
            return result;
        }
        if (!key_file->is_string()) {
            result.member_error = wrong_type("key_file");
            return result;
        }
        target.key_file = from_std(key_file->get_ref<const std::string&>());
    }
    return result;
}

std::optional<TunnelSettings> read_tunnel(const AppPaths& paths, QString* error) {
    const auto read = read_target(paths.settings_file(proxy_file_name),
                                  PasswordProtector::for_paths(paths), error);
    if (!read) return std::nullopt;
    // Has to come before target is used, because a result with member_error may be half filled.
    // Here it becomes a plain failure, while a tunnel that is switched off is returned as a value
    // with enabled false.
    if (!read->member_error.isEmpty()) {
        *error = read->member_error;
        return std::nullopt;
    }
    TunnelSettings tunnel;
    tunnel.enabled = read->enabled;
    tunnel.target = read->target;
    return tunnel;
}

}  // namespace SettingsFile

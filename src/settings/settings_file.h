#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "common/auth_method.h"

class AppPaths;
class PasswordProtector;

// One tunnel or FTP settings file (proxy_settings.json, ftp_settings.json in the
// settings directory). The port is kept as text, as typed; the password here is
// clear, and protected only inside the file.
struct ConnectionSettings {
    bool enabled = false;
    QString host;
    QString port;
    QString username;
    QString password;
    // FTP only: TLS required (FTPS). Written after the five members when set;
    // the tunnel file has no such member.
    std::optional<bool> tls = std::nullopt;
    // Tunnel only: how the jump host is logged in to. "auth" and "key_file"
    // follow the five members for a key or agent login only, so a password
    // tunnel's file stays as it always was; for a key the password is its
    // passphrase.
    AuthMethod auth = AuthMethod::password;
    QString key_file{};
};

// The settings of a feature that is switched on, ready to connect with.
struct ConnectionTarget {
    QString host;
    int port = 0;
    QString username;
    QString password;
    // FTP only: a file without the member reads as false (plain FTP).
    bool tls = false;
    // Tunnel only: a file without "auth" is a password login.
    AuthMethod auth = AuthMethod::password;
    QString key_file{};
};

namespace SettingsFile {

const QString proxy_file_name = QStringLiteral("proxy_settings.json");
const QString ftp_file_name = QStringLiteral("ftp_settings.json");

// The bytes of a settings file: one line, ", " between members and ": " after
// names, every non-ASCII character as a lowercase \uXXXX escape, no final line
// break; "tls" follows the five members when the settings have it, "auth"
// and "key_file" when the login is not by password. The
// password must already be in its stored (protected) form.
QByteArray format(const ConnectionSettings& stored);

// Protects the password (an empty one stays empty), creates the settings
// directory when missing and replaces the file atomically, readable by its owner only.
bool save(const AppPaths& paths, const QString& file_name, const ConnectionSettings& settings,
          const PasswordProtector& protector, QString* error);

// Reads a settings file for a connect, a backup or a restore. nullopt with
// *error when the file cannot be read or parsed or is not an object. A file that
// does not exist, or whose "enabled" is missing or falsy (false, null, 0, ""),
// yields a target with enabled == false. When enabled, a missing member, a port
// that is not a whole number or a password that cannot be unprotected is also
// an error.
struct ReadResult {
    bool enabled = false;
    ConnectionTarget target;
    // Set when enabled but a member is missing or unusable: the feature's own
    // connect path fails with this text.
    QString member_error;
};
std::optional<ReadResult> read_target(const QString& path, const PasswordProtector& protector,
                                      QString* error);

// The tunnel settings for connect_ssh: nullopt with *error on any failure
// (unreadable file, missing member, bad port); a target with enabled false when
// the tunnel is off or there is no file.
struct TunnelSettings {
    bool enabled = false;
    ConnectionTarget target;
};
std::optional<TunnelSettings> read_tunnel(const AppPaths& paths, QString* error);

// What a settings dialog applies from the file, in member order: enabled, host,
// port, username, password. A missing member takes the dialog's default; a member
// of the wrong type (or a password that cannot be unprotected) stops the reading
// there with *error set, and the members before it are still given.
struct DialogFields {
    std::optional<bool> enabled;
    std::optional<QString> host;
    std::optional<QString> port;
    std::optional<QString> username;
    std::optional<QString> password;
    // Read after the others; nullopt when the file has no "tls" member.
    std::optional<bool> tls;
    // Read last; nullopt when the file has no such member.
    std::optional<AuthMethod> auth;
    std::optional<QString> key_file;
};
// exists is false (and nothing is given) when there is no file.
struct DialogLoad {
    bool exists = false;
    DialogFields fields;
    QString error;  // empty on success
};
DialogLoad read_for_dialog(const QString& path, const ConnectionSettings& defaults,
                           const PasswordProtector& protector);

// A port text read as the server editor reads its port field: white space
// stripped, digits of any script (the full-width "２２" an input method types),
// one sign. No range check; nothing for text that is no whole number or passes
// the range of int.
std::optional<int> port_from_text(const QString& text);

}  // namespace SettingsFile

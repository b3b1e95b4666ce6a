#pragma once

#include <QString>
#include <optional>

// How a server (or the jump host) is logged in to. Stored by name in the
// database's auth column, the backup's "auth" member and the tunnel file.
enum class AuthMethod { password, key_file, agent };

// "password", "key" or "agent".
QString auth_method_name(AuthMethod method);
// nullopt for a name this program does not know.
std::optional<AuthMethod> auth_method_from_name(const QString& name);
// What the editors' "认证方式:" choice shows: "密码", "密钥文件", "SSH代理".
QString auth_method_label(AuthMethod method);

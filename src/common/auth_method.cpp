/*
 * Maps login methods to stored names and display labels, with password as the result for a value
 * outside the enumeration.
 */
#include "common/auth_method.h"

QString auth_method_name(AuthMethod method) {
    switch (method) {
        case AuthMethod::key_file:
            return QStringLiteral("key");
        case AuthMethod::agent:
            return QStringLiteral("agent");
        case AuthMethod::password:
            break;
    }
    return QStringLiteral("password");
}

std::optional<AuthMethod> auth_method_from_name(const QString& name) {
    // Comparing against auth_method_name() keeps the spellings in one place; a new method must
    // join this list, or its name reads back as nullopt.
    for (AuthMethod method : {AuthMethod::password, AuthMethod::key_file, AuthMethod::agent})
        if (name == auth_method_name(method)) return method;
    return std::nullopt;
}

QString auth_method_label(AuthMethod method) {
    switch (method) {
        case AuthMethod::key_file:
            return QStringLiteral("密钥文件");
        case AuthMethod::agent:
            return QStringLiteral("SSH代理");
        case AuthMethod::password:
            break;
    }
    return QStringLiteral("密码");
}

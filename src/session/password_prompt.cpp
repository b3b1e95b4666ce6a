/*
 * Classifies a prompt by case-insensitive substring search over two fixed word lists.
 */
#include "session/password_prompt.h"

#include <QStringList>
#include <algorithm>

bool is_password_prompt(const QString& prompt) {
    static const QStringList names{QStringLiteral("password"), QStringLiteral("密码")};
    static const QStringList others{QStringLiteral("code"),   QStringLiteral("token"),
                                    QStringLiteral("otp"),    QStringLiteral("one-time"),
                                    QStringLiteral("验证码"), QStringLiteral("动态")};
    const auto contains = [&prompt](const QString& word) {
        return prompt.contains(word, Qt::CaseInsensitive);
    };
    // One word from names is needed and none from others: "Password + OTP:" contains "password"
    // but also "otp", so it gives false.
    return std::any_of(names.begin(), names.end(), contains) &&
           std::none_of(others.begin(), others.end(), contains);
}

#pragma once

#include <QString>

// Whether a keyboard-interactive prompt asks for the account's password, so
// that the stored password may answer it without asking the user: PAM's
// "Password: " and "(user@host) Password: ", or "密码：". The prompt must name
// the password ("password" in any case, or "密码") and nothing that marks a
// one-time code or token ("code", "token", "OTP", "one-time", "验证码", "动态"):
// "Verification code: " or "One-time code (not your password):" go to the user.
bool is_password_prompt(const QString& prompt);

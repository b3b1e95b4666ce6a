#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "common/auth_method.h"

// One round of a server's keyboard-interactive questions, as the server worded
// them (outside text: shown as plain text only).
struct KbdintPrompt {
    QString text;
    bool echo = false;  // false: the answer is typed hidden
};
struct KbdintQuestions {
    // Who asks: the login's user and host, and whether that host is the jump
    // host rather than the server itself.
    QString user;
    QString host;
    bool jump_host = false;
    QString name;
    QString instruction;
    QList<KbdintPrompt> prompts;
};
// Asks the user; the answers in prompt order, or nullopt when the user
// declined or the connection is being stopped. Called on the connecting
// thread with no session lock held; it may take as long as the user does.
using KbdintAsker = std::function<std::optional<QStringList>(const KbdintQuestions&)>;

// What a login offers the server.
struct SshCredentials {
    AuthMethod method = AuthMethod::password;
    // The password, or the key file's passphrase (empty: none).
    QString secret;
    // The private key's path for AuthMethod::key_file; "~/" stands for the home.
    QString key_file;
    // Questions other than a single hidden password prompt (is_password_prompt)
    // that the password answers go here; without an asker such a login fails.
    KbdintAsker ask;
};

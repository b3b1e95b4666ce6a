#pragma once

#include <QString>
#include <QVariant>

#include "common/auth_method.h"

// One stored server, in the order every reader and writer uses:
// name, ip, username, port, password, then how it is logged in to. The
// password here is always clear; for a key server it is the key's passphrase
// (possibly empty), for an agent server it is empty.
struct ServerRecord {
    QString name;
    QString ip;
    QString username;
    // As stored: a whole number, or what the database kept of a port that is
    // not one (a backup can hold the text "ssh" or 22.5). It is shown as it is,
    // and connecting with anything but a whole number fails.
    QVariant port = 22;
    QString password;
    AuthMethod auth = AuthMethod::password;
    // The private key's path, for AuthMethod::key_file; never the key itself.
    QString key_file{};
};

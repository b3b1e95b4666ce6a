#pragma once

#include <QString>
#include <QVariant>

// One stored server, in the order every reader and writer uses:
// name, ip, username, port, password. The password here is always clear.
struct ServerRecord {
    QString name;
    QString ip;
    QString username;
    // As stored: a whole number, or what the database kept of a port that is
    // not one (a backup can hold the text "ssh" or 22.5). It is shown as it is,
    // and connecting with anything but a whole number fails.
    QVariant port = 22;
    QString password;
};

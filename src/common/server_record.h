#pragma once

#include <QString>

// One stored server, in the order every reader and writer uses:
// name, ip, username, port, password. The password here is always clear.
struct ServerRecord {
    QString name;
    QString ip;
    QString username;
    int port = 22;
    QString password;
};

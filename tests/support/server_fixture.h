#pragma once

#include <QList>
#include <QTemporaryDir>

#include "common/app_paths.h"
#include "common/server_record.h"

// A temporary home (development mode: the database sits in the program
// directory) with a server database of its own.
class ServerFixture {
public:
    ServerFixture();

    AppPaths paths() const;
    // Where the server manager finds the database.
    QString db_path() const;

    // Adds servers the way the editor stores them (protected passwords); a
    // password server's row is written as before key logins existed.
    void add(const ServerRecord& server);
    // Adds count servers "server-1" … "server-{count}", oldest first, with user
    // names "user-{n}", addresses "10.0.{n/250}.{n%250}" and passwords "pw-{n}".
    void add_numbered(int count);
    // Every stored row as (id, record), ascending id, passwords opened (a
    // clear stored value reads "<clear:VALUE>").
    QList<QPair<qint64, ServerRecord>> rows() const;

private:
    QTemporaryDir m_dir;
};

#pragma once

#include <QString>

class AppPaths;
class Database;

// The server database for the running mode, prepared on first run, with its
// schema ensured. Start-up and the server manager both resolve it this way.
QString resolve_database_path(const AppPaths& paths);

// Ensures the servers table exists; a path whose schema step has succeeded
// once in this process is not touched again.
void init_database(const QString& db_path);
// Forgets every prepared path (tests only).
void reset_database_registry();

// The auth and key_file columns (key and agent logins) are added by the first
// write that needs them, so that opening a database from before them changes
// nothing in it; their defaults make every existing row a password server.
// Writers call ensure_login_columns inside their transaction; readers select
// login_columns(), which reads every row of such a database as a password
// server.
bool ensure_login_columns(Database& db);
QString login_columns(Database& db);

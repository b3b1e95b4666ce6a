#pragma once

#include <QString>

class AppPaths;

// The server database for the running mode, prepared on first run, with its
// schema ensured. Start-up and the server manager both resolve it this way.
QString resolve_database_path(const AppPaths& paths);

// Ensures the servers table exists; a path whose schema step has succeeded
// once in this process is not touched again.
void init_database(const QString& db_path);
// Forgets every prepared path (tests only).
void reset_database_registry();

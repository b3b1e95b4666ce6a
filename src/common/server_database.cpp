/*
 * Finds the server database for the running mode, creates it when it is missing and keeps its
 * schema usable. resolve_database_path picks the path, fills a missing packaged database from the
 * bundled one or with an empty file, then hands it to init_database. That function creates the
 * base table and remembers each path that succeeded in a registry shared for the whole process.
 * The two login columns are handled apart from this: ensure_login_columns adds them for writers,
 * while login_columns lets readers work with or without them.
 */
#include "common/server_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include "common/app_paths.h"
#include "common/console.h"
#include "common/database.h"
#include "common/private_files.h"

namespace {
// Paths whose schema step has succeeded in this run; touched on the GUI thread only.
QSet<QString>& database_registry() {
    // Built on the first call, so it does not depend on the order in which static objects are
    // initialised.
    static QSet<QString> registry;
    return registry;
}

// Copies contents, the owner's permission bits and timestamps.
bool copy_with_metadata(const QString& from, const QString& to, QString* error) {
    QFile source(from);
    // QFile::copy does not overwrite an existing target; it reports failure instead.
    if (!source.copy(to)) {
        *error = source.errorString();
        return false;
    }
    struct stat info {};
    const QByteArray source_name = QFile::encodeName(from);
    const QByteArray target_name = QFile::encodeName(to);
    // Permissions and times are extras: if stat fails, the copy still counts as made. The mask
    // drops the file type and the bits of group and others, so a 0644 source yields a 0600 copy.
    if (::stat(source_name.constData(), &info) == 0) {
        // The copy is this user's own server list: never readable by others.
        ::chmod(target_name.constData(), info.st_mode & 07700);
        // utimensat expects access time first, then modification time.
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::utimensat(AT_FDCWD, target_name.constData(), times, 0);
    }
    return true;
}

bool create_empty_file(const QString& path) {
    QString error;
    if (!make_private_file(path, &error)) {
        console_line(QStringLiteral("创建数据库文件失败: %1").arg(error));
        return false;
    }
    return true;
}

QString user_data_dir(const AppPaths& paths) {
    const QString roaming = QDir(paths.home()).filePath("AppData/Roaming/korvelssh");
    // A directory that already exists is taken as it is; creation is tried only when there is
    // none, and the fallback under the home directory only when that creation fails.
    if (QFileInfo(roaming).isDir() || make_private_dir(roaming, nullptr)) return roaming;
    const QString fallback = QDir(paths.home()).filePath(".korvelssh");
    make_private_dir(fallback, nullptr);
    return fallback;
}
}  // namespace

QString resolve_database_path(const AppPaths& paths) {
    // An unpackaged run keeps its own file beside the program and never looks at the bundled
    // database or the user's data directory.
    if (!paths.packaged()) {
        const QString db_path = QDir(paths.program_dir()).absoluteFilePath("servers_dev.db");
        console_line(QStringLiteral("开发环境使用数据库: %1").arg(db_path));
        init_database(db_path);
        return db_path;
    }
    const QString db_path = QDir(user_data_dir(paths)).filePath("servers.db");
    // Only a missing file is filled, so a user's existing list is never replaced by the bundled
    // one.
    if (!QFileInfo::exists(db_path)) {
        const QString release = QDir(paths.resource_dir()).filePath("servers_release.db");
        if (QFileInfo::exists(release)) {
            QString error;
            if (copy_with_metadata(release, db_path, &error)) {
                console_line(QStringLiteral("首次运行：已将内置数据库复制到 %1").arg(db_path));
            } else {
                console_line(QStringLiteral("复制内置数据库失败: %1").arg(error));
                create_empty_file(db_path);
            }
        } else {
            console_line(QStringLiteral("未找到内置发布数据库，创建空数据库"));
            create_empty_file(db_path);
        }
    }
    console_line(QStringLiteral("正在使用用户数据目录数据库: %1").arg(db_path));
    // Needed for a copied, an empty and an existing file alike; the statement changes nothing
    // where the table is already there.
    init_database(db_path);
    return db_path;
}

void init_database(const QString& db_path) {
    // Only successes are registered, so a path that failed is tried again on the next call.
    if (database_registry().contains(db_path)) return;
    // The table is created without auth and key_file, so a brand-new database also gets them from
    // its first ensure_login_columns call.
    Database db(db_path);
    const bool ok = db.is_open() &&
                    db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS servers (\n"
                                           "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                           "    name TEXT UNIQUE NOT NULL,\n"
                                           "    ip TEXT NOT NULL,\n"
                                           "    username TEXT NOT NULL,\n"
                                           "    port INTEGER NOT NULL,\n"
                                           "    password TEXT NOT NULL\n"
                                           ")"));
    if (!ok) {
        console_line(QStringLiteral("初始化数据库失败: %1").arg(db.error()));
        return;
    }
    database_registry().insert(db_path);
}

void reset_database_registry() { database_registry().clear(); }

bool ensure_login_columns(Database& db) {
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("PRAGMA table_info(servers)"), {}, &rows)) return false;
    QSet<QString> columns;
    for (const Database::Row& row : rows) columns.insert(row.value(1).toString());
    // Each column is tested by itself, because SQLite refuses to add one that exists. It also
    // demands a non-null default for a NOT NULL column added this way.
    if (!columns.contains(QStringLiteral("auth")) &&
        !db.exec(QStringLiteral(
            "ALTER TABLE servers ADD COLUMN auth TEXT NOT NULL DEFAULT 'password'")))
        return false;
    if (!columns.contains(QStringLiteral("key_file")) &&
        !db.exec(QStringLiteral("ALTER TABLE servers ADD COLUMN key_file TEXT NOT NULL DEFAULT ''")))
        return false;
    return true;
}

QString login_columns(Database& db) {
    QList<Database::Row> rows;
    // An empty result means the column is absent, and constants under the same names stand in, so
    // readers find the same columns in the same places. If the query itself fails, the real names
    // are returned and the reader's own SELECT reports the trouble.
    if (db.query(QStringLiteral("SELECT 1 FROM pragma_table_info('servers') WHERE name = 'auth'"),
                 {}, &rows) &&
        rows.isEmpty())
        return QStringLiteral("'password' AS auth, '' AS key_file");
    return QStringLiteral("auth, key_file");
}

#include "catalogue/script_manager.h"

#include <QDir>
#include <QFileInfo>

#include "common/app_paths.h"
#include "common/config.h"
#include "common/console.h"
#include "common/database.h"

ScriptManager::ScriptManager(const AppPaths& paths, const Config& config, const QString& db_path)
    : m_config(config) {
    if (paths.packaged()) {
        QString dir = QDir(paths.home()).filePath("Library/Application Support/KorvelSSH工具");
        if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir)) dir = paths.home();
        m_db_path = QDir(dir).filePath("scripts.db");
    } else {
        m_db_path = QDir(paths.program_dir()).absoluteFilePath(db_path);
    }
    init_database();
}

ScriptManager::~ScriptManager() = default;

void ScriptManager::init_database() {
    Database db(m_db_path);
    const bool ok = db.is_open() &&
                    db.exec_script(QStringLiteral(
                        "CREATE TABLE IF NOT EXISTS scripts (\n"
                        "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                        "    command TEXT NOT NULL,\n"
                        "    script_name TEXT,\n"
                        "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
                        "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
                        ");\n"
                        "CREATE TABLE IF NOT EXISTS update_log (\n"
                        "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                        "    update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
                        "    status TEXT,\n"
                        "    message TEXT,\n"
                        "    record_count INTEGER\n"
                        ");"));
    if (!ok) console_line(QStringLiteral("初始化脚本数据库失败: %1").arg(db.error()));
}

bool ScriptManager::is_script_command(const QString& cmd) {
    if (cmd.isEmpty()) return false;
    if (!m_lookup || !m_lookup->is_open()) m_lookup = std::make_unique<Database>(m_db_path);
    QList<Database::Row> rows;
    if (!m_lookup->query(QStringLiteral("SELECT COUNT(*) FROM scripts WHERE command = ?"), {cmd},
                         &rows)) {
        console_line(QStringLiteral("检查脚本命令失败: %1").arg(m_lookup->error()));
        m_lookup.reset();
        return false;
    }
    return rows.first().first().toLongLong() > 0;
}

int ScriptManager::get_script_count() {
    Database db(m_db_path);
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("SELECT COUNT(*) FROM scripts"), {}, &rows)) {
        console_line(QStringLiteral("获取脚本数量失败: %1").arg(db.error()));
        return 0;
    }
    return rows.first().first().toInt();
}

std::optional<ScriptManager::UpdateInfo> ScriptManager::get_last_update_info() {
    Database db(m_db_path);
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("SELECT update_time, status, message, record_count FROM "
                                 "update_log ORDER BY update_time DESC LIMIT 1"),
                  {}, &rows)) {
        console_line(QStringLiteral("获取更新信息失败: %1").arg(db.error()));
        return std::nullopt;
    }
    if (rows.isEmpty()) return std::nullopt;
    const Database::Row& row = rows.first();
    return UpdateInfo{row.at(0).toString(), row.at(1).toString(), row.at(2).toString(),
                      row.at(3).toLongLong()};
}

std::pair<bool, QString> ScriptManager::clear_database() {
    Database db(m_db_path);
    if (!db.begin() || !db.exec(QStringLiteral("DELETE FROM scripts")) ||
        !db.exec(QStringLiteral("DELETE FROM update_log")) || !db.commit())
        return {false, QStringLiteral("清空数据库失败: %1").arg(db.error())};
    return {true, QStringLiteral("数据库已清空")};
}

/*
 * Keeps a local database table of script commands, refills it from the catalogue server and
 * answers questions about it. Each method opens its own Database on m_db_path, so the path is the
 * only link between calls and the constructor must settle it before init_database creates the
 * tables. update_from_remote replaces all the rows within one transaction and records the outcome
 * in update_log, which get_last_update_info reads back.
 */
#include "catalogue/script_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>
#include <memory>

#include "common/app_paths.h"
#include "common/config.h"
#include "common/console.h"
#include "common/database.h"
#include "common/https_client.h"
#include "common/private_files.h"

// A packaged program ignores db_path and uses a folder under the user's home; otherwise a relative
// db_path is resolved against the program folder and an absolute one is kept.
ScriptManager::ScriptManager(const AppPaths& paths, const Config& config, const QString& db_path)
    : m_config(config) {
    if (paths.packaged()) {
        QString dir = QDir(paths.home()).filePath("Library/Application Support/KorvelSSH工具");
        // If the folder neither exists nor can be created, the database goes directly into the
        // home folder.
        if (!QFileInfo(dir).isDir() && !make_private_dir(dir, nullptr)) dir = paths.home();
        m_db_path = QDir(dir).filePath("scripts.db");
    } else {
        m_db_path = QDir(paths.program_dir()).absoluteFilePath(db_path);
    }
    init_database();
}

ScriptManager::~ScriptManager() = default;

// IF NOT EXISTS leaves existing tables and their rows alone, so this can run at every start. A
// failure is only printed and the object stays usable; later calls then report their own errors.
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

// The match is on the whole command text. A failed query answers false, the same as an unknown
// command.
bool ScriptManager::is_script_command(const QString& cmd) {
    if (cmd.isEmpty()) return false;
    // Opened for each question: the filter asks only when a masking rule could
    // apply, so this is rare, and every answer reads the table as it is.
    Database db(m_db_path);
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("SELECT COUNT(*) FROM scripts WHERE command = ?"), {cmd},
                  &rows)) {
        console_line(QStringLiteral("检查脚本命令失败: %1").arg(db.error()));
        return false;
    }
    // COUNT(*) yields one row even for an empty table, so a successful query has a first row to
    // read.
    return rows.first().first().toLongLong() > 0;
}

// 0 means either an empty table or a failed query; only the console line tells them apart.
int ScriptManager::get_script_count() {
    Database db(m_db_path);
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("SELECT COUNT(*) FROM scripts"), {}, &rows)) {
        console_line(QStringLiteral("获取脚本数量失败: %1").arg(db.error()));
        return 0;
    }
    return rows.first().first().toInt();
}

// Empty both when the query fails, which is printed, and when no update has been logged yet.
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

// Both deletes share one transaction, so the scripts and the log are emptied together or not at
// all. The chain stops at the first step that fails, and db.error() is read while the connection
// is still open.
std::pair<bool, QString> ScriptManager::clear_database() {
    Database db(m_db_path);
    if (!db.begin() || !db.exec(QStringLiteral("DELETE FROM scripts")) ||
        !db.exec(QStringLiteral("DELETE FROM update_log")) || !db.commit())
        return {false, QStringLiteral("清空数据库失败: %1").arg(db.error())};
    return {true, QStringLiteral("数据库已清空")};
}

namespace {
// Stores every line holding "=" as (script_name, command): the parts before and
// after the first "=", trimmed. Catalogue headers are stored like any other line.
bool store_lines(Database& db, const QString& text, int* count) {
    // "a=b=c" is stored as command "b=c" with name "a". Trimming also removes the carriage return
    // that CRLF text leaves at the end of a line.
    for (const QString& line : text.split('\n')) {
        const int equals = line.indexOf('=');
        if (equals < 0) continue;
        if (!db.exec(QStringLiteral("INSERT INTO scripts (command, script_name) VALUES (?, ?)"),
                     {line.mid(equals + 1).trimmed(), line.left(equals).trimmed()}))
            return false;
        // Only stored rows are counted, so after a failure the count still holds the earlier ones
        // and the caller has to reset it.
        ++*count;
    }
    return true;
}

// A body in the charset its Content-Type declares; without one, or with one no
// codec knows, as UTF-8.
QString declared_text(const HttpsResponse& response) {
    // The name may be quoted: both charset=gbk and charset="gbk" capture gbk.
    static const QRegularExpression charset(QStringLiteral(R"(;\s*charset\s*=\s*"?([^";\s]+))"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = charset.match(QString::fromLatin1(response.content_type));
    if (match.hasMatch()) {
        if (QTextCodec* codec = QTextCodec::codecForName(match.captured(1).toLatin1()))
            return codec->toUnicode(response.body);
    }
    return QString::fromUtf8(response.body.constData(), response.body.size());
}

bool strict_utf8(const QByteArray& bytes, QString* text) {
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    *text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // invalidChars counts malformed bytes and remainingChars a sequence cut off at the end of the
    // input; either makes the text unacceptable.
    return state.invalidChars == 0 && state.remainingChars == 0;
}
}  // namespace

// The transaction opens before the network requests and stays open during them, so the old rows
// come back if a database step fails. The first attempt accepts the declared charset, the second
// only valid UTF-8.
ScriptManager::UpdateResult ScriptManager::update_from_remote() {
    auto db = std::make_unique<Database>(m_db_path);
    // The error text must be copied before db is reset, as it comes from that connection. The log
    // row goes through a new connection because the old one would take it along in its rollback.
    // db is null afterwards, so callers have to return at once.
    const auto unexpected = [this, &db]() {
        const QString message = QStringLiteral("更新过程中发生错误: %1").arg(db->error());
        db.reset();  // rolls back the delete and the inserts
        Database log(m_db_path);
        log.exec(QStringLiteral("INSERT INTO update_log (status, message, record_count) "
                                "VALUES (?, ?, ?)"),
                 {QStringLiteral("ERROR"), message, 0});
        return UpdateResult{false, message, 0};
    };
    if (!db->is_open() || !db->begin() || !db->exec(QStringLiteral("DELETE FROM scripts")))
        return unexpected();

    HttpsRequest request;
    request.url = m_config.catalogue_url;
    request.ca_file = m_config.catalogue_ca_file;
    request.connect_timeout_ms = refresh_timeout_ms;
    request.idle_timeout_ms = refresh_timeout_ms;

    int count = 0;
    bool success = false;
    request.basic_auth = true;
    request.user = m_config.catalogue_user;
    request.password = m_config.catalogue_password;
    const HttpsResponse first = https_get(request);
    if (!first.completed) {
        console_line(QStringLiteral("脚本更新请求失败: %1").arg(first.error));
    } else if (first.status == 200) {
        // A row that cannot be stored ends this attempt without a trace: its
        // rows go, and the second attempt starts from the emptied table.
        if (!db->exec(QStringLiteral("SAVEPOINT first_attempt"))) return unexpected();
        if (store_lines(*db, declared_text(first), &count)) {
            success = true;
        } else {
            console_line(QStringLiteral("保存脚本记录失败: %1").arg(db->error()));
            // store_lines adds to count, so rows undone here must not be carried into the second
            // attempt.
            count = 0;
            if (!db->exec(QStringLiteral("ROLLBACK TO first_attempt"))) return unexpected();
        }
        // ROLLBACK TO undoes the rows but leaves the savepoint in place, so it is released on both
        // paths.
        if (!db->exec(QStringLiteral("RELEASE first_attempt"))) return unexpected();
    }

    if (!success) {
        request.basic_auth = false;
        request.headers = {basic_authorization_header(m_config.catalogue_user,
                                                      m_config.catalogue_password)};
        const HttpsResponse second = https_get(request);
        QString text;
        if (!second.completed) {
            console_line(QStringLiteral("脚本更新请求失败: %1").arg(second.error));
        } else if (second.status < 200 || second.status > 299) {
            console_line(QStringLiteral("脚本更新请求失败: HTTP %1").arg(second.status));
        } else if (!strict_utf8(second.body, &text)) {
            console_line(QStringLiteral("脚本更新请求失败: 内容不是有效的UTF-8文本"));
        } else {
            // There is no further attempt to fall back on, so a row that cannot be stored ends the
            // whole update through unexpected.
            if (!store_lines(*db, text, &count)) return unexpected();
            success = true;
        }
    }

    const QString message = success ? QStringLiteral("成功更新 %1 条脚本记录").arg(count)
                                    : QStringLiteral("更新失败，网络连接或认证问题");
    if (!success) count = 0;
    // The log row is committed together with the delete and the inserts. After two failed requests
    // the commit therefore leaves the scripts table empty, whereas unexpected keeps the earlier
    // rows.
    if (!db->exec(QStringLiteral("INSERT INTO update_log (status, message, record_count) "
                                 "VALUES (?, ?, ?)"),
                  {success ? QStringLiteral("SUCCESS") : QStringLiteral("FAILED"), message, count}) ||
        !db->commit())
        return unexpected();
    return UpdateResult{success, message, count};
}

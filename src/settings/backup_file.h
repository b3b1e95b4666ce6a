#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

class PasswordProtector;

// The backup file: a JSON array of {name, ip, username, port, password} objects,
// oldest server first, passwords in clear text. Key and agent servers add
// "auth" ("key" or "agent") and "key_file" (the key's path, never its
// contents); a key server's password is its passphrase.
namespace BackupFile {

const QString file_name = QStringLiteral("servers_backup.json");
const QString temp_export_name = QStringLiteral("temp_backup.json");
const QString temp_import_name = QStringLiteral("temp_import.json");

// Larger backup files are refused before parsing; nesting deeper than this too.
constexpr qint64 max_size = 32 * 1024 * 1024;
constexpr int max_depth = 16;

// Every row of the servers table in ascending id order, passwords in clear.
std::optional<nlohmann::ordered_json> read_servers(const QString& db_path,
                                                   const PasswordProtector& protector,
                                                   QString* error);

// Two-space indentation, members in order, non-ASCII characters as themselves,
// "[]" for an empty list, the platform's line break, none at the end.
QByteArray format(const nlohmann::ordered_json& servers);

// Writes bytes to path atomically (a new file renamed into place), readable by
// its owner only.
bool write_file(const QString& path, const QByteArray& bytes, QString* error);

// Parses a backup file's bytes as strict UTF-8 JSON. A leading byte-order mark,
// a file over max_size and nesting over max_depth are refused. Any JSON value is
// returned; whether it is a list of servers is for import_servers to judge.
std::optional<nlohmann::json> parse(const QByteArray& bytes, QString* error);
// The same for a file on disk.
std::optional<nlohmann::json> parse_file(const QString& path, QString* error);

// Merges a parsed list into the servers table in one transaction with
// INSERT OR REPLACE (passwords stored protected). Every value the database
// takes is stored as the columns' types make it (a port 22.0 as 22, a name 123
// as "123"). An element missing a member other than name, or with a null value,
// an object or an array as a member, is skipped with the console line
// "导入服务器 {name} 时出错: {error}". Nothing is kept, and *error reads
// "导入数据到数据库失败: {error}", when the value is not an array, an element is
// not an object or has no name, or the database fails.
bool import_servers(const QString& db_path, const PasswordProtector& protector,
                    const nlohmann::json& servers, QString* error);

}  // namespace BackupFile

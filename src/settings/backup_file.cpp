#include "settings/backup_file.h"

#include <QSaveFile>

#include "common/auth_method.h"
#include "common/console.h"
#include "common/database.h"
#include "common/json_file.h"
#include "common/password_protector.h"
#include "common/regular_file.h"
#include "common/server_database.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace BackupFile {

namespace {
QString from_std(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string to_std(const QVariant& value) {
    return value.toString().toStdString();
}

const char* const members[] = {"name", "ip", "username", "port", "password"};

// A member's value as it is bound: text as text, numbers and true/false as
// numbers (each column's affinity then stores them as SQLite does: "2222" and
// 22.0 in the port column become the integer 2222 and 22, the number 123 in a
// text column the text "123"), null as null, which the NOT NULL columns refuse.
// An object or an array is no value a column can hold.
std::optional<QVariant> bind_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return QVariant();
        case json::value_t::string:
            return QVariant(from_std(value.get_ref<const std::string&>()));
        case json::value_t::boolean:
            return QVariant(static_cast<qlonglong>(value.get<bool>() ? 1 : 0));
        case json::value_t::number_integer:
            return QVariant(static_cast<qlonglong>(value.get<qint64>()));
        case json::value_t::number_unsigned: {
            const quint64 number = value.get<quint64>();
            if (number <= quint64(INT64_MAX)) return QVariant(static_cast<qlonglong>(number));
            return QVariant(static_cast<double>(number));
        }
        case json::value_t::number_float:
            return QVariant(value.get<double>());
        default:
            return std::nullopt;
    }
}

QString name_text(const json& value) {
    return value.is_string() ? from_std(value.get_ref<const std::string&>())
                             : from_std(value.dump());
}

// Appends the login method and key file of a backup element to values; an
// element without "auth" is a password server, as every backup from before
// key logins. Returns why the element is skipped, or nothing.
QString _login_values(const json& server, QVariantList* values) {
    AuthMethod method = AuthMethod::password;
    const auto auth = server.find("auth");
    if (auth != server.end()) {
        const std::optional<AuthMethod> known =
            auth->is_string() ? auth_method_from_name(from_std(auth->get_ref<const std::string&>()))
                              : std::nullopt;
        if (!known) return QStringLiteral("成员 \"auth\" 的值无效: %1").arg(from_std(auth->dump()));
        method = *known;
    }
    QString key_file = QStringLiteral("");
    const auto key = server.find("key_file");
    if (method == AuthMethod::key_file) {
        if (key == server.end()) return QStringLiteral("缺少成员 \"key_file\"");
        if (!key->is_string()) return QStringLiteral("成员 \"key_file\" 类型不正确");
        key_file = from_std(key->get_ref<const std::string&>());
    }
    values->append(auth_method_name(method));
    values->append(key_file);
    return QString();
}

bool fail(QString* error, const QString& reason) {
    *error = QStringLiteral("导入数据到数据库失败: %1").arg(reason);
    return false;
}
}  // namespace

std::optional<ordered_json> read_servers(const QString& db_path, const PasswordProtector& protector,
                                         QString* error) {
    Database db(db_path);
    QList<Database::Row> rows;
    if (!db.is_open() ||
        !db.query(QStringLiteral("SELECT name, ip, username, port, password, %1 "
                                 "FROM servers ORDER BY id")
                      .arg(login_columns(db)),
                  {}, &rows)) {
        *error = db.error();
        return std::nullopt;
    }
    ordered_json list = ordered_json::array();
    for (const Database::Row& row : rows) {
        QString reason;
        const auto clear = protector.unprotect(row.at(4).toString(), &reason);
        if (!clear) {
            *error =
                QStringLiteral("服务器 %1 的密码无法读取: %2").arg(row.at(0).toString(), reason);
            return std::nullopt;
        }
        ordered_json server = ordered_json::object();
        server["name"] = to_std(row.at(0));
        server["ip"] = to_std(row.at(1));
        server["username"] = to_std(row.at(2));
        const QVariant& port = row.at(3);
        if (port.type() == QVariant::LongLong)
            server["port"] = port.toLongLong();
        else if (port.isNull())
            server["port"] = nullptr;
        else
            server["port"] = to_std(port);
        server["password"] = clear->toStdString();
        // Only key and agent servers carry these, so a list of password servers
        // backs up exactly as before they existed. The key file goes by its
        // path: the key itself never leaves its machine in a backup.
        const auto auth = auth_method_from_name(row.at(5).toString());
        if (auth && *auth != AuthMethod::password) {
            server["auth"] = auth_method_name(*auth).toStdString();
            server["key_file"] = to_std(row.at(6));
        }
        list.push_back(std::move(server));
    }
    return list;
}

QByteArray format(const ordered_json& servers) {
    QByteArray bytes = QByteArray::fromStdString(servers.dump(2, ' ', false));
#ifdef Q_OS_WIN
    bytes.replace("\n", "\r\n");
#endif
    return bytes;
}

bool write_file(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // The backup holds clear passwords: owner only, set before anything is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

std::optional<json> parse(const QByteArray& bytes, QString* error) {
    if (bytes.size() > max_size) {
        *error = QStringLiteral("文件过大（超过 %1 MB）").arg(max_size / (1024 * 1024));
        return std::nullopt;
    }
    // The parser would skip a byte-order mark silently; backup files never carry one.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        *error = QStringLiteral("文件以 UTF-8 字节顺序标记 (BOM) 开头，无法按 UTF-8 JSON 解析");
        return std::nullopt;
    }
    return JsonFile::parse(bytes, error, max_depth);
}

std::optional<json> parse_file(const QString& path, QString* error) {
    // A file the user picked: whatever it is (a FIFO, a device), it is never
    // waited on.
    const std::optional<QByteArray> bytes = read_regular_file(path, max_size, error);
    if (!bytes) return std::nullopt;
    return parse(*bytes, error);
}

bool import_servers(const QString& db_path, const PasswordProtector& protector, const json& servers,
                    QString* error) {
    // Everything that makes the whole import fail is checked before anything is
    // written, so a refused file prints no per-server lines.
    if (!servers.is_array()) return fail(error, QStringLiteral("数据不是 JSON 数组"));
    for (size_t i = 0; i < servers.size(); ++i) {
        const json& server = servers[i];
        const int number = static_cast<int>(i) + 1;
        if (!server.is_object())
            return fail(error, QStringLiteral("第 %1 项不是 JSON 对象").arg(number));
        if (!server.contains("name"))
            return fail(error, QStringLiteral("第 %1 项缺少成员 \"name\"").arg(number));
    }

    Database db(db_path);
    if (!db.is_open() || !db.begin() || !ensure_login_columns(db)) return fail(error, db.error());
    for (const json& server : servers) {
        const QString name = name_text(server.at("name"));
        QVariantList values;
        QString skipped;
        for (const char* member : members) {
            const auto found = server.find(member);
            if (found == server.end()) {
                skipped = QStringLiteral("缺少成员 \"%1\"").arg(QLatin1String(member));
                break;
            }
            const std::optional<QVariant> value = bind_value(*found);
            if (!value) {
                skipped = QStringLiteral("成员 \"%1\" 类型不正确").arg(QLatin1String(member));
                break;
            }
            values.append(*value);
        }
        if (skipped.isEmpty()) skipped = _login_values(server, &values);
        if (!skipped.isEmpty()) {
            console_line(QStringLiteral("导入服务器 %1 时出错: %2").arg(name, skipped));
            continue;
        }
        const bool has_null = std::any_of(values.cbegin(), values.cend(),
                                          [](const QVariant& v) { return v.isNull(); });
        if (!values.at(4).isNull()) {
            // A password given as a number is stored as its text.
            QString reason;
            const auto sealed = protector.protect(values.at(4).toString(), &reason);
            if (!sealed) return fail(error, reason);
            values[4] = *sealed;
        }
        if (!db.exec(QStringLiteral("INSERT OR REPLACE INTO servers (name, ip, username, port, "
                                    "password, auth, key_file) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                     values)) {
            // A null value breaks only its own row; any other failure is the database's.
            if (!has_null) return fail(error, db.error());
            console_line(QStringLiteral("导入服务器 %1 时出错: %2").arg(name, db.error()));
        }
    }
    if (!db.commit()) return fail(error, db.error());
    return true;
}

}  // namespace BackupFile

// Backup and restore of the server list: the file layout, the merge rules, bad
// files, and the FTP path against a real FTP server.
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "common/app_paths.h"
#include "common/console.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "common/password_protector.h"
#include "common/server_database.h"
#include "settings/backup_controller.h"
#include "settings/backup_file.h"
#include "settings/settings_file.h"
#include "support/ftp_server.h"
#include "support/wait_until.h"

using Kind = Dialogs::Kind;

namespace {
const QString ftp_user = QStringLiteral("backup");
const QString ftp_password = QStringLiteral("s3cret");

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool write_all(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
}  // namespace

class TestBackup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void format_layout_data();
    void format_layout();
    void local_round_trip_keeps_content_and_order();
    void import_merges_data();
    void import_merges();
    void bad_file_changes_nothing_data();
    void bad_file_changes_nothing();
    void ftp_export_then_import();
    void ftp_wrong_password_offers_local_save();
    void ftp_import_failure_data();
    void ftp_import_failure();
    void ftp_export_failure_leaves_no_temp_file();
    void ftp_import_stops_past_the_limit_data();
    void ftp_import_stops_past_the_limit();
    void unreadable_ftp_settings_end_the_action();
    void key_and_agent_servers_round_trip();
    void login_members_on_import_data();
    void login_members_on_import();

private:
    AppPaths paths() const {
        return AppPaths(false, m_home->path(), m_home->path(), m_home->path());
    }
    QString db() const { return m_home->filePath("servers_dev.db"); }
    QString temp(const QString& name) const { return paths().settings_file(name); }
    BackupController controller() {
        return BackupController(nullptr, paths(), db(), [this] { ++m_loads; });
    }
    void add_servers(const QStringList& names);
    // Every row in id order as "name|ip|username|port|typeof(port)|clear password".
    QStringList table() const;
    // A key or agent server, written as the editor writes one.
    void add_login_server(const QString& name, const QString& auth, const QString& key_file,
                          const QString& passphrase);
    // Every row in id order as "name|auth|key_file".
    QStringList logins() const;
    // Port 0: the test's shared server.
    void enable_ftp(const QString& password, int port = 0);

    std::unique_ptr<QTemporaryDir> m_home;
    QStringList m_console;
    int m_loads = 0;
    FtpTestServer m_ftp;
};

void TestBackup::initTestCase() {
    Dialogs::set_test_mode(true);
    QString error;
    QVERIFY2(m_ftp.start(ftp_user, ftp_password, &error), qPrintable(error));
}

void TestBackup::init() {
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    init_database(db());
    m_console.clear();
    m_loads = 0;
    set_console_sink([this](const QString& line) { m_console.append(line); });
    QFile::remove(m_ftp.root() + "/servers_backup.json");
    m_ftp.clear_commands();
}

void TestBackup::cleanup() {
    Dialogs::reset();
    set_console_sink(nullptr);
}

void TestBackup::add_servers(const QStringList& names) {
    Database database(db());
    const PasswordProtector protector = PasswordProtector::for_paths(paths());
    for (const QString& name : names) {
        QString error;
        const auto sealed = protector.protect("pw-" + name, &error);
        QVERIFY(
            database.exec("INSERT INTO servers (name, ip, username, port, password) "
                          "VALUES (?, ?, ?, ?, ?)",
                          {name, "10.0.0." + QString::number(name.size()), "root", 22, *sealed}));
    }
}

QStringList TestBackup::table() const {
    Database database(db());
    QList<Database::Row> rows;
    if (!database.query("SELECT name, ip, username, port, typeof(port), password FROM servers "
                        "ORDER BY id",
                        {}, &rows))
        return {"<" + database.error() + ">"};
    const PasswordProtector protector = PasswordProtector::for_paths(paths());
    QStringList out;
    for (const Database::Row& row : rows) {
        QString error;
        const QString stored = row.at(5).toString();
        const QString clear = PasswordProtector::is_protected(stored)
                                  ? protector.unprotect(stored, &error).value_or("<damaged>")
                                  : "<clear:" + stored + ">";
        out << QStringList{row.at(0).toString(), row.at(1).toString(), row.at(2).toString(),
                           row.at(3).toString(), row.at(4).toString(), clear}
                   .join('|');
    }
    return out;
}

void TestBackup::add_login_server(const QString& name, const QString& auth,
                                  const QString& key_file, const QString& passphrase) {
    Database database(db());
    QVERIFY(ensure_login_columns(database));
    QString error;
    const auto sealed = PasswordProtector::for_paths(paths()).protect(passphrase, &error);
    QVERIFY(database.exec("INSERT INTO servers (name, ip, username, port, password, auth, "
                          "key_file) VALUES (?, ?, 'root', 22, ?, ?, ?)",
                          {name, "10.1.0.1", *sealed, auth, key_file}));
}

QStringList TestBackup::logins() const {
    Database database(db());
    QList<Database::Row> rows;
    if (!database.query(
            QStringLiteral("SELECT name, %1 FROM servers ORDER BY id").arg(login_columns(database)),
            {}, &rows))
        return {"<" + database.error() + ">"};
    QStringList out;
    for (const Database::Row& row : rows)
        out << row.at(0).toString() + "|" + row.at(1).toString() + "|" + row.at(2).toString();
    return out;
}

void TestBackup::enable_ftp(const QString& password, int port) {
    ConnectionSettings settings{true, "127.0.0.1", QString::number(port ? port : m_ftp.port()),
                                ftp_user, password};
    QString error;
    QVERIFY2(SettingsFile::save(paths(), SettingsFile::ftp_file_name, settings,
                                PasswordProtector::for_paths(paths()), &error),
             qPrintable(error));
}

void TestBackup::format_layout_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty_list") << QStringList() << QByteArray("[]");
    QTest::newRow("two_servers_chinese_as_itself")
        << QStringList{"甲", "web"}
        << QByteArray(
               "[\n  {\n    \"name\": \"甲\",\n    \"ip\": \"10.0.0.1\",\n"
               "    \"username\": \"root\",\n    \"port\": 22,\n    \"password\": \"pw-甲\"\n"
               "  },\n  {\n    \"name\": \"web\",\n    \"ip\": \"10.0.0.3\",\n"
               "    \"username\": \"root\",\n    \"port\": 22,\n    \"password\": \"pw-web\"\n"
               "  }\n]");
}

void TestBackup::format_layout() {
    QFETCH(QStringList, names);
    QFETCH(QByteArray, bytes);
    add_servers(names);
    const QString out = m_home->filePath("out.json");
    Dialogs::set_next_file_name(out);
    controller().export_data();

    QCOMPARE(read_all(out), bytes);
    QCOMPARE(QFile(out).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
    QCOMPARE(Dialogs::shown().size(), 2);
    QCOMPARE(int(Dialogs::shown()[0].kind), int(Kind::SaveFile));
    QCOMPARE(Dialogs::shown()[0].title, QStringLiteral("导出服务器配置"));
    QCOMPARE(Dialogs::shown()[0].text, QStringLiteral("servers_backup.json"));
    QCOMPARE(Dialogs::shown()[1].text, QStringLiteral("数据已成功保存到本地！"));
}

void TestBackup::local_round_trip_keeps_content_and_order() {
    add_servers({"b", "甲服务器", "a", "😀"});
    const QStringList before = table();
    const QString out = m_home->filePath("round.json");
    Dialogs::set_next_file_name(out);
    controller().export_data();
    QVERIFY(Database(db()).exec("DELETE FROM servers"));

    Dialogs::set_next_file_name(out);
    controller().import_data();
    QCOMPARE(table(), before);
    QCOMPARE(m_loads, 1);
    QCOMPARE(Dialogs::shown().last().text, QStringLiteral("数据已成功导入！"));
    QCOMPARE(int(Dialogs::shown().at(2).kind), int(Kind::OpenFile));
    QCOMPARE(Dialogs::shown().at(2).title, QStringLiteral("导入服务器配置"));
    QCOMPARE(Dialogs::shown().at(2).text, QString());
    QVERIFY(m_console.isEmpty());
}

// The table starts with servers "a" (10.0.0.1) and "bb" (10.0.0.2).
void TestBackup::import_merges_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("console");
    QTest::addColumn<QString>("box");

    const QString a = "a|10.0.0.1|root|22|integer|pw-a";
    const QString bb = "bb|10.0.0.2|root|22|integer|pw-bb";
    QTest::newRow("existing_name_replaced_and_moved_last")
        << QByteArray(
               R"([{"password": "new", "port": 2200, "username": "admin", "ip": "h", "name": "a", "extra": 1}])")
        << QStringList{bb, "a|h|admin|2200|integer|new"} << QStringList() << "数据已成功导入！";
    QTest::newRow("element_without_port_skipped")
        << QByteArray(R"([{"name": "x", "ip": "h", "username": "u", "password": "p"},)"
                      R"( {"name": "y", "ip": "h", "username": "u", "port": 1, "password": "p"}])")
        << QStringList{a, bb, "y|h|u|1|integer|p"}
        << QStringList{"导入服务器 x 时出错: 缺少成员 \"port\""} << "数据已成功导入！";
    QTest::newRow("null_value_skipped")
        << QByteArray(R"([{"name": "x", "ip": null, "username": "u", "port": 1, "password": "p"}])")
        << QStringList{a, bb}
        << QStringList{"导入服务器 x 时出错: NOT NULL constraint failed: servers.ip"}
        << "数据已成功导入！";
    QTest::newRow("element_without_name_imports_nothing")
        << QByteArray(R"([{"name": "y", "ip": "h", "username": "u", "port": 1, "password": "p"},)"
                      R"( {"ip": "h", "username": "u", "port": 1, "password": "p"}])")
        << QStringList{a, bb} << QStringList()
        << "导入失败: 导入数据到数据库失败: 第 2 项缺少成员 \"name\"";
    QTest::newRow("port_digits_stored_as_integer")
        << QByteArray(
               R"([{"name": "y", "ip": "h", "username": "u", "port": "2222", "password": "p"}])")
        << QStringList{a, bb, "y|h|u|2222|integer|p"} << QStringList() << "数据已成功导入！";
    QTest::newRow("port_text_stored_as_text")
        << QByteArray(
               R"([{"name": "y", "ip": "h", "username": "u", "port": "ssh", "password": "p"}])")
        << QStringList{a, bb, "y|h|u|ssh|text|p"} << QStringList() << "数据已成功导入！";
    // Text that spells a number too large for a double is stored as SQLite reads
    // it (infinity), the rest of the element as it was.
    QTest::newRow("port_overflowing_number_stored_as_real")
        << QByteArray(R"([{"name": "y", "ip": "h", "username": "u", "port": ")" +
                      QByteArray(70, '6') + "1e400" + QByteArray(40, '6') +
                      R"(", "password": "p"}])")
        << QStringList{a, bb, "y|h|u|inf|real|p"} << QStringList() << "数据已成功导入！";
    // A member of another type than the file format's is stored as the
    // database takes it; one it cannot take skips only its own element.
    QTest::newRow("port_of_wrong_type")
        << QByteArray(
               R"([{"name": "m", "ip": "h", "username": "u", "port": true, "password": "p"}])")
        << QStringList{a, bb, "m|h|u|1|integer|p"} << QStringList() << "数据已成功导入！";
    QTest::newRow("fractional_port")
        << QByteArray(
               R"([{"name": "m", "ip": "h", "username": "u", "port": 22.5, "password": "p"}])")
        << QStringList{a, bb, "m|h|u|22.5|real|p"} << QStringList() << "数据已成功导入！";
    QTest::newRow("whole_real_port_stored_as_integer")
        << QByteArray(
               R"([{"name": "m", "ip": "h", "username": "u", "port": 22.0, "password": "p"}])")
        << QStringList{a, bb, "m|h|u|22|integer|p"} << QStringList() << "数据已成功导入！";
    QTest::newRow("name_of_wrong_type")
        << QByteArray(R"([{"name": 123, "ip": "h", "username": "u", "port": 1, "password": "p"}])")
        << QStringList{a, bb, "123|h|u|1|integer|p"} << QStringList() << "数据已成功导入！";
    QTest::newRow("password_of_wrong_type")
        << QByteArray(R"([{"name": "m", "ip": "h", "username": "u", "port": 1, "password": 123}])")
        << QStringList{a, bb, "m|h|u|1|integer|123"} << QStringList() << "数据已成功导入！";
    QTest::newRow("name_the_database_cannot_take_skipped")
        << QByteArray(R"([{"name": ["m"], "ip": "h", "username": "u", "port": 1, "password": "p"},)"
                      R"( {"name": "y", "ip": "h", "username": "u", "port": 1, "password": "p"}])")
        << QStringList{a, bb, "y|h|u|1|integer|p"}
        << QStringList{"导入服务器 [\"m\"] 时出错: 成员 \"name\" 类型不正确"} << "数据已成功导入！";
    QTest::newRow("port_the_database_cannot_take_skipped")
        << QByteArray(
               R"([{"name": "m", "ip": "h", "username": "u", "port": {"n": 22}, "password": "p"},)"
               R"( {"name": "y", "ip": "h", "username": "u", "port": 1, "password": "p"}])")
        << QStringList{a, bb, "y|h|u|1|integer|p"}
        << QStringList{"导入服务器 m 时出错: 成员 \"port\" 类型不正确"} << "数据已成功导入！";
    QTest::newRow("crlf_and_empty_list")
        << QByteArray("[\r\n]") << QStringList{a, bb} << QStringList() << "数据已成功导入！";
}

void TestBackup::import_merges() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, console);
    QFETCH(QString, box);

    add_servers({"a", "bb"});
    const QString path = m_home->filePath("in.json");
    QVERIFY(write_all(path, file));
    Dialogs::set_next_file_name(path);
    controller().import_data();

    QCOMPARE(table(), rows);
    QCOMPARE(m_console, console);
    QCOMPARE(Dialogs::shown().last().text, box);
    QCOMPARE(m_loads, box.startsWith("导入失败") ? 0 : 1);
}

void TestBackup::bad_file_changes_nothing_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");

    const QByteArray server =
        R"({"name": "n", "ip": "h", "username": "u", "port": 1, "password": "p"})";
    QTest::newRow("byte_order_mark") << "\xEF\xBB\xBF[" + server + "]"
                                     << "导入失败: 文件以 UTF-8 字节顺序标记";
    QTest::newRow("huge") << "[" + QByteArray(BackupFile::max_size, ' ') + "]"
                          << "导入失败: 文件过大";
    QTest::newRow("deeply_nested") << QByteArray(100000, '[') << "导入失败: JSON 嵌套层数超过";
    QTest::newRow("not_json") << QByteArray("name,ip\nn,h\n") << "导入失败: parse error";
    QTest::newRow("truncated") << "[" + server << "导入失败: parse error";
    QTest::newRow("invalid_utf8") << QByteArray(R"([{"name": "n\xff", "ip": "h"}])")
                                  << "导入失败: parse error";
    QTest::newRow("not_an_array") << server << "导入失败: 导入数据到数据库失败: 数据不是 JSON 数组";
    QTest::newRow("element_not_an_object")
        << "[" + server + ", 5]"
        << "导入失败: 导入数据到数据库失败: 第 2 项不是 JSON 对象";
}

void TestBackup::bad_file_changes_nothing() {
    QFETCH(QByteArray, file);
    QFETCH(QString, error);

    add_servers({"a", "bb"});
    const QStringList before = table();
    const QString path = m_home->filePath("bad.json");
    QVERIFY(write_all(path, file));
    Dialogs::set_next_file_name(path);
    controller().import_data();

    QCOMPARE(table(), before);
    QCOMPARE(m_loads, 0);
    QVERIFY(m_console.isEmpty());
    const Dialogs::Shown box = Dialogs::shown().last();
    QCOMPARE(int(box.kind), int(Kind::Critical));
    QCOMPARE(box.title, QStringLiteral("错误"));
    QVERIFY2(box.text.startsWith(error), qPrintable(box.text));
}

void TestBackup::ftp_export_then_import() {
    add_servers({"a", "甲", "ccc"});
    const QStringList before = table();
    enable_ftp(ftp_password);
    controller().export_data();
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().last().text, QStringLiteral("数据已成功备份到FTP服务器！"));
    QVERIFY(!QFile::exists(temp("temp_backup.json")));

    // The uploaded copy is the local file's layout, byte for byte.
    const QString local = m_home->filePath("local.json");
    QFile::remove(paths().settings_file(SettingsFile::ftp_file_name));
    Dialogs::set_next_file_name(local);
    controller().export_data();
    QCOMPARE(read_all(m_ftp.root() + "/servers_backup.json"), read_all(local));

    enable_ftp(ftp_password);
    QVERIFY(Database(db()).exec("DELETE FROM servers"));
    Dialogs::reset();
    Dialogs::set_test_mode(true);
    Dialogs::set_next_answer(QMessageBox::Yes);
    controller().import_data();
    QCOMPARE(table(), before);
    QCOMPARE(m_loads, 1);
    QCOMPARE(Dialogs::shown().size(), 2);
    QCOMPARE(Dialogs::shown()[0].title, QStringLiteral("导入选择"));
    QCOMPARE(Dialogs::shown()[0].text,
             QStringLiteral("是否从FTP服务器导入数据？\n选择\"否\"将从本地文件导入"));
    QCOMPARE(Dialogs::shown()[1].text, QStringLiteral("数据已成功导入！"));
    QVERIFY(!QFile::exists(temp("temp_import.json")));

    QStringList transfers;
    for (const QString& command : m_ftp.commands()) {
        if (command.startsWith("STOR") || command.startsWith("RETR") || command.startsWith("CWD") ||
            command.startsWith("RN"))
            transfers << command;
    }
    // Stored under a temporary name, renamed into place once complete.
    QCOMPARE(transfers,
             (QStringList{"STOR servers_backup.json.part", "RNFR servers_backup.json.part",
                          "RNTO servers_backup.json", "RETR servers_backup.json"}));
    QVERIFY(!QFile::exists(m_ftp.root() + "/servers_backup.json.part"));
    QVERIFY(m_ftp.commands().contains("TYPE I"));
    WAIT_COMPARE(m_ftp.commands().count("QUIT"), 2, 60000);
}

void TestBackup::ftp_wrong_password_offers_local_save() {
    add_servers({"a", "甲"});
    enable_ftp("wrong");
    const QString local = m_home->filePath("fallback.json");
    Dialogs::set_next_answer(QMessageBox::Yes);
    Dialogs::set_next_file_name(local);
    controller().export_data();

    QCOMPARE(Dialogs::shown().size(), 3);
    QCOMPARE(Dialogs::shown()[0].title, QStringLiteral("警告"));
    QCOMPARE(int(Dialogs::shown()[0].kind), int(Kind::Warning));
    QCOMPARE(Dialogs::shown()[0].text,
             QStringLiteral("FTP备份失败: Access denied: 530\n是否保存到本地？"));
    QCOMPARE(Dialogs::shown()[2].text, QStringLiteral("数据已成功保存到本地！"));
    QCOMPARE(read_all(local), BackupFile::format(*BackupFile::read_servers(
                                  db(), PasswordProtector::for_paths(paths()), nullptr)));
    QVERIFY(!QFile::exists(m_ftp.root() + "/servers_backup.json"));

    // Declining ends the export without a further box.
    Dialogs::reset();
    Dialogs::set_test_mode(true);
    controller().export_data();
    QCOMPARE(Dialogs::shown().size(), 1);
}

// A backup file on the FTP server that cannot be imported: the question to fall
// back to a local file carries the error; temp_import.json, which may hold
// clear passwords, is gone whatever failed.
void TestBackup::ftp_import_failure_data() {
    QTest::addColumn<QByteArray>("remote");  // empty: no file on the server
    QTest::addColumn<QString>("error");

    QTest::newRow("byte_order_mark") << QByteArray("\xEF\xBB\xBF[]") << "文件以 UTF-8 字节顺序标记";
    QTest::newRow("element_without_name")
        << QByteArray(R"([{"ip": "h", "username": "u", "port": 1, "password": "p"}])")
        << "导入数据到数据库失败: 第 1 项缺少成员 \"name\"";
    QTest::newRow("no_file_on_server") << QByteArray() << "The file does not exist";
}

void TestBackup::ftp_import_failure() {
    QFETCH(QByteArray, remote);
    QFETCH(QString, error);

    add_servers({"a"});
    const QStringList before = table();
    if (!remote.isEmpty()) QVERIFY(write_all(m_ftp.root() + "/servers_backup.json", remote));
    enable_ftp(ftp_password);
    Dialogs::set_next_answer(QMessageBox::Yes);  // from FTP
    Dialogs::set_next_answer(QMessageBox::No);   // no local file afterwards
    controller().import_data();

    QCOMPARE(Dialogs::shown().size(), 2);
    QCOMPARE(Dialogs::shown()[1].title, QStringLiteral("警告"));
    QCOMPARE(int(Dialogs::shown()[1].kind), int(Kind::Warning));
    const QString text = Dialogs::shown()[1].text;
    QVERIFY2(text.startsWith("从FTP导入失败: " + error), qPrintable(text));
    QVERIFY(text.endsWith("\n是否从本地文件导入？"));
    QVERIFY(!QFile::exists(temp("temp_import.json")));
    QCOMPARE(table(), before);
    QCOMPARE(m_loads, 0);
}

// The upload fails after temp_backup.json was written (the server cannot
// store the file): the temporary file with its clear passwords is gone.
void TestBackup::ftp_export_failure_leaves_no_temp_file() {
    add_servers({"a", "甲"});
    enable_ftp(ftp_password);
    const QString blocker = m_ftp.root() + "/servers_backup.json.part";
    QVERIFY(QDir().mkpath(blocker));
    const auto remove_blocker = qScopeGuard([&blocker] { QDir(blocker).removeRecursively(); });
    Dialogs::set_next_answer(QMessageBox::No);  // no local save
    controller().export_data();

    QCOMPARE(Dialogs::shown().size(), 1);
    QVERIFY2(Dialogs::shown()[0].text.startsWith("FTP备份失败: "),
             qPrintable(Dialogs::shown()[0].text));
    QVERIFY(m_ftp.commands().contains("STOR servers_backup.json.part"));
    QVERIFY(!QFile::exists(temp("temp_backup.json")));
}

void TestBackup::ftp_import_stops_past_the_limit_data() {
    QTest::addColumn<bool>("hide_size");
    // The size the server announces is over the limit: no RETR at all.
    QTest::newRow("size announced") << false;
    // Only receiving tells: the download stops once past the limit.
    QTest::newRow("size not announced") << true;
}

// A file on the FTP server far over the size an import accepts is not
// downloaded whole, and nothing of it stays on disk.
void TestBackup::ftp_import_stops_past_the_limit() {
    QFETCH(bool, hide_size);
    FtpTestServer server;
    QString error;
    QVERIFY2(server.start(ftp_user, ftp_password, &error, 120, 0, hide_size), qPrintable(error));
    constexpr qint64 file_size = 2 * BackupFile::max_size;
    {
        QFile file(server.root() + "/servers_backup.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray chunk(1024 * 1024, ' ');
        for (qint64 written = 0; written < file_size; written += chunk.size())
            QCOMPARE(file.write(chunk), qint64(chunk.size()));
    }
    add_servers({"a"});
    const QStringList before = table();
    enable_ftp(ftp_password, server.port());
    Dialogs::set_next_answer(QMessageBox::Yes);  // from FTP
    Dialogs::set_next_answer(QMessageBox::No);   // no local file afterwards
    controller().import_data();

    QCOMPARE(Dialogs::shown().size(), 2);
    const QString text = Dialogs::shown()[1].text;
    QVERIFY2(text.startsWith("从FTP导入失败: 文件过大（超过 32 MB）"), qPrintable(text));
    QVERIFY(!QFile::exists(temp("temp_import.json")));
    QCOMPARE(table(), before);
    if (!hide_size) {
        QVERIFY(!server.commands().contains("RETR servers_backup.json"));
    } else {
        QVERIFY(server.commands().contains("RETR servers_backup.json"));
        // What the server managed to send: the limit and what the sockets
        // hold, far from the whole file.
        WAIT_COMPARE(server.bytes_sent().size(), 1, 20000);
        const qint64 sent = server.bytes_sent().first();
        QVERIFY2(sent > BackupFile::max_size && sent < file_size * 3 / 4,
                 qPrintable(QString::number(sent)));
    }
}

void TestBackup::unreadable_ftp_settings_end_the_action() {
    QDir().mkpath(paths().settings_dir());
    QVERIFY(write_all(paths().settings_file(SettingsFile::ftp_file_name), "{\"enabled\": tru"));
    controller().export_data();
    controller().import_data();
    QCOMPARE(Dialogs::shown().size(), 2);
    QVERIFY(Dialogs::shown()[0].text.startsWith("导出失败: parse error"));
    QVERIFY(Dialogs::shown()[1].text.startsWith("导入失败: parse error"));
}

void TestBackup::key_and_agent_servers_round_trip() {
    // The key itself stays where it is: only its path travels.
    const QString key_path = m_home->filePath("id_ed25519");
    QVERIFY(write_all(key_path, "-----BEGIN OPENSSH PRIVATE KEY-----\nSECRET-KEY-BODY\n"));
    add_servers({"a"});
    add_login_server("k", "key", key_path, "phrase");
    add_login_server("g", "agent", "", "");
    const QStringList before = table();
    const QStringList before_logins = logins();
    const QString out = m_home->filePath("keys.json");
    Dialogs::set_next_file_name(out);
    controller().export_data();

    const QByteArray bytes = read_all(out);
    QVERIFY(!bytes.contains("SECRET-KEY-BODY"));
    // The password server's object is as it always was; the others add the
    // two members after the password.
    QVERIFY(bytes.contains("\"password\": \"pw-a\"\n  },"));
    QVERIFY(bytes.contains(QByteArray("\"password\": \"phrase\",\n    \"auth\": \"key\",\n"
                                      "    \"key_file\": \"") +
                           key_path.toUtf8() + "\"\n  }"));
    QVERIFY(bytes.contains("\"password\": \"\",\n    \"auth\": \"agent\",\n    \"key_file\": \"\"\n  }"));

    QVERIFY(Database(db()).exec("DELETE FROM servers"));
    Dialogs::set_next_file_name(out);
    controller().import_data();
    QCOMPARE(table(), before);
    QCOMPARE(logins(), before_logins);
    QCOMPARE(logins(), QStringList({"a|password|", "k|key|" + key_path, "g|agent|"}));
    QVERIFY(m_console.isEmpty());
}

void TestBackup::login_members_on_import_data() {
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QString>("login");    // "auth|key_file" stored; empty: skipped
    QTest::addColumn<QString>("console");  // the skip's reason
    const QByteArray base = R"("name": "x", "ip": "h", "username": "u", "port": 22, "password": "p")";
    QTest::newRow("without_members_a_password_server") << base << "password|" << "";
    QTest::newRow("key_file_ignored_for_password") << base + R"(, "auth": "password", "key_file": "/k")"
                                                   << "password|" << "";
    QTest::newRow("key") << base + R"(, "auth": "key", "key_file": "/k")" << "key|/k" << "";
    QTest::newRow("agent_without_key_file") << base + R"(, "auth": "agent")" << "agent|" << "";
    QTest::newRow("unknown_method_skipped") << base + R"(, "auth": "kerberos")" << ""
                                            << "成员 \"auth\" 的值无效: \"kerberos\"";
    QTest::newRow("key_without_file_skipped") << base + R"(, "auth": "key")" << ""
                                              << "缺少成员 \"key_file\"";
}

void TestBackup::login_members_on_import() {
    QFETCH(QByteArray, element);
    QFETCH(QString, login);
    QFETCH(QString, console);
    // An existing key server replaced by the element takes the element's method.
    add_login_server("x", "key", "/old", "");
    const QString in = m_home->filePath("in.json");
    QVERIFY(write_all(in, "[{" + element + "}]"));
    Dialogs::set_next_file_name(in);
    controller().import_data();
    if (login.isEmpty()) {
        QCOMPARE(m_console, QStringList({"导入服务器 x 时出错: " + console}));
        QCOMPARE(logins(), QStringList({"x|key|/old"}));
        return;
    }
    QVERIFY(m_console.isEmpty());
    QCOMPARE(logins(), QStringList({"x|" + login}));
}

QTEST_MAIN(TestBackup)
#include "test_backup.moc"

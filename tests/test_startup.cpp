/*
 * Checks what starting the program leaves on disk: the path log, the server database that gets
 * picked or created, and the access rights on both and on the known hosts files. The tests build a
 * TestHome, usually hand its paths() to write_path_log or resolve_database_path, then read the
 * files back and compare the console lines a ConsoleCapture took. A packaged home leads to a
 * database under the roaming directory, or under a dot directory if that can't be made; a
 * development home leads to one in the program directory. The registry of opened databases
 * outlives a single test, so it is reset before each one.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

#include "app/startup.h"
#include "common/database.h"
#include "session/known_hosts.h"
#include "support/test_home.h"

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before every test function and again before every data row. Without the
    // reset, a path registered by an earlier run would be taken as already set up and its file not
    // opened.
    void init() { reset_database_registry(); }

    void path_log_holds_two_lines_data();
    void path_log_holds_two_lines();
    void path_log_unwritable_is_reported();
    void development_database_in_program_dir();
    void packaged_first_run_without_release_database();
    void packaged_first_run_copies_release_database();
    void existing_database_never_replaced();
    void roaming_dir_uncreatable_falls_back();
    void init_database_touches_file_once();
    void damaged_database_left_alone();
    void files_and_directories_are_owner_only_data();
    void files_and_directories_are_owner_only();
};

namespace {
// Keeps the permission bits plus set-id and sticky bits, so the result compares directly with an
// octal mode. A path that can't be read gives -1, which equals no mode, so a missing file fails
// the comparison.
int mode_of(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}
}  // namespace

// Returns -1 when the query fails, for example because there is no servers table. A result of 0
// therefore proves that the table exists and is empty, which is what the first-run tests rely on.
static int count_servers(const QString& path, QString* error = nullptr) {
    Database db(path);
    QList<Database::Row> rows;
    if (!db.query("SELECT COUNT(*) FROM servers", {}, &rows)) {
        if (error) *error = db.error();
        return -1;
    }
    // COUNT(*) gives one row even for an empty table, so first() has something to take.
    return rows.first().first().toInt();
}

void StartupTest::path_log_holds_two_lines_data() {
    QTest::addColumn<bool>("packaged");
    QTest::addColumn<QString>("mode");
    QTest::newRow("development") << false << "False";
    QTest::newRow("packaged") << true << "True";
}

void StartupTest::path_log_holds_two_lines() {
    QFETCH(bool, packaged);
    QFETCH(QString, mode);
    TestHome home(packaged);
    const QString log_path = QDir(home.home()).filePath("ssh_path_debug.log");
    QFile old(log_path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Three lines, one more than the new log has: if the log were appended to, or overwritten
    // without being cut, some of this text would show up in the comparison.
    old.write("earlier run\nline two\nline three\n");
    old.close();

    write_path_log(home.paths());
    QFile log(log_path);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QCOMPARE(text, QStringLiteral("当前工作目录: %1\n是否打包环境: %2\n").arg(QDir::currentPath(), mode));
}

void StartupTest::path_log_unwritable_is_reported() {
    TestHome home;
    // A directory where the log file should be makes it unwritable.
    QDir(home.home()).mkpath("ssh_path_debug.log");
    ConsoleCapture console;
    write_path_log(home.paths());
    // The failure costs one console line and nothing else; write_path_log still returns to its
    // caller.
    QCOMPARE(console.lines().size(), 1);
    QVERIFY(console.lines().first().startsWith("日志写入失败: "));
}

void StartupTest::development_database_in_program_dir() {
    TestHome home(false);
    ConsoleCapture console;
    const QString path = resolve_database_path(home.paths());
    QCOMPARE(path, QDir(home.program_dir()).absoluteFilePath("servers_dev.db"));
    QCOMPARE(console.lines(), QStringList{QStringLiteral("开发环境使用数据库: %1").arg(path)});
    QCOMPARE(count_servers(path), 0);
}

void StartupTest::packaged_first_run_without_release_database() {
    TestHome home(true);
    ConsoleCapture console;
    const QString path = resolve_database_path(home.paths());
    QCOMPARE(path, QDir(home.home()).filePath("AppData/Roaming/korvelssh/servers.db"));
    // The order matters here: the notice about the empty database comes before the line naming the
    // path in use.
    QCOMPARE(console.lines(),
             (QStringList{QStringLiteral("未找到内置发布数据库，创建空数据库"),
                          QStringLiteral("正在使用用户数据目录数据库: %1").arg(path)}));
    QCOMPARE(count_servers(path), 0);
}

void StartupTest::packaged_first_run_copies_release_database() {
    TestHome home(true);
    const QString release = QDir(home.resource_dir()).filePath("servers_release.db");
    {
        // The block ends the Database object's life before the file's mode, time and bytes are
        // taken below.
        Database db(release);
        QVERIFY(db.exec("CREATE TABLE servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT "
                        "UNIQUE NOT NULL, ip TEXT NOT NULL, username TEXT NOT NULL, port INTEGER "
                        "NOT NULL, password TEXT NOT NULL)"));
        QVERIFY(db.exec("INSERT INTO servers (name, ip, username, port, password) VALUES "
                        "('web', '10.0.0.1', 'root', 22, 'pw')"));
    }
    // Group read is set so that a copy which merely inherited the release file's mode would fail
    // the owner-only check further down.
    QFile::setPermissions(release, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    const QDateTime stamp = QDateTime::fromString("2024-05-06T07:08:09Z", Qt::ISODate);
    {
        QFile file(release);
        // setFileTime needs an open file. It comes after the inserts, since a later write would
        // move the modification time away from the stamp.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    QFile source(release);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray release_bytes = source.readAll();

    ConsoleCapture console;
    const QString path = resolve_database_path(home.paths());
    QCOMPARE(console.lines().first(), QStringLiteral("首次运行：已将内置数据库复制到 %1").arg(path));
    QFile copy(path);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), release_bytes);
    // The copy is this user's alone, whatever the release file allows.
    QCOMPARE(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
    // Compared before count_servers opens the copy, so the time seen is the one
    // resolve_database_path left.
    QCOMPARE(QFileInfo(path).lastModified().toUTC(), stamp);
    QCOMPARE(count_servers(path), 1);
}

void StartupTest::existing_database_never_replaced() {
    TestHome home(true);
    const QString path = resolve_database_path(home.paths());
    {
        Database db(path);
        QVERIFY(db.exec("INSERT INTO servers (name, ip, username, port, password) VALUES "
                        "('kept', 'h', 'u', 22, 'p')"));
    }
    // Copying the user's database gives the release file the same table. Its row is then deleted,
    // so the two differ only in content: a count of 1 at the end means the user's file was kept, 0
    // would mean it was replaced.
    QFile::copy(path, QDir(home.resource_dir()).filePath("servers_release.db"));
    {
        Database db(QDir(home.resource_dir()).filePath("servers_release.db"));
        QVERIFY(db.exec("DELETE FROM servers"));
    }
    // Makes the second call act like a fresh start of the program, where no path has been
    // registered yet.
    reset_database_registry();
    ConsoleCapture console;
    QCOMPARE(resolve_database_path(home.paths()), path);
    QCOMPARE(console.lines(),
             QStringList{QStringLiteral("正在使用用户数据目录数据库: %1").arg(path)});
    QCOMPARE(count_servers(path), 1);
}

void StartupTest::roaming_dir_uncreatable_falls_back() {
    TestHome home(true);
    // A file named AppData stops the roaming directory from being created.
    QFile blocker(QDir(home.home()).filePath("AppData"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = resolve_database_path(home.paths());
    // The fallback sits directly in the home directory, outside the blocked AppData, and gets its
    // servers table like the normal location.
    QCOMPARE(path, QDir(home.home()).filePath(".korvelssh/servers.db"));
    QCOMPARE(count_servers(path), 0);
}

void StartupTest::init_database_touches_file_once() {
    TestHome home;
    const QString path = QDir(home.home()).filePath("once.db");
    init_database(path);
    QVERIFY(QFileInfo::exists(path));
    // Once registered, the path is not opened again: a removed file stays removed.
    QVERIFY(QFile::remove(path));
    init_database(path);
    QVERIFY(!QFileInfo::exists(path));
}

void StartupTest::damaged_database_left_alone() {
    TestHome home;
    const QString path = QDir(home.program_dir()).filePath("servers_dev.db");
    const QByteArray garbage(4096, 'x');
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(garbage);
    file.close();

    ConsoleCapture console;
    resolve_database_path(home.paths());
    QVERIFY(console.lines().last().startsWith("初始化数据库失败: "));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), garbage);
    // A later call tries again (the path was not registered).
    init_database(path);
    // Two lines came from resolve_database_path, the path in use and the failure, and one more
    // failure from init_database. Had the damaged path been registered, the count would have
    // stayed at 2.
    QCOMPARE(console.lines().count(), 3);
}

void StartupTest::files_and_directories_are_owner_only_data() {
    QTest::addColumn<bool>("packaged");
    QTest::addColumn<bool>("earlier_files");  // left readable by others by an older version
    QTest::newRow("development") << false << false;
    QTest::newRow("packaged") << true << false;
    QTest::newRow("development, older files") << false << true;
    QTest::newRow("packaged, older files") << true << true;
}

// The server list, the path log and the known hosts are nobody else's business.
void StartupTest::files_and_directories_are_owner_only() {
    QFETCH(bool, packaged);
    QFETCH(bool, earlier_files);
    TestHome home(packaged);
    const QString log_path = QDir(home.home()).filePath("ssh_path_debug.log");
    const QString database =
        packaged ? QDir(home.home()).filePath("AppData/Roaming/korvelssh/servers.db")
                 : QDir(home.program_dir()).absoluteFilePath("servers_dev.db");
    // The earlier files are empty, so the database must still get its table while its mode is
    // tightened. The explicit chmod makes them 0644 whatever umask the test runs under.
    if (earlier_files) {
        QDir().mkpath(QFileInfo(database).path());
        for (const QString& path : {log_path, database}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        }
    }
    write_path_log(home.paths());
    QCOMPARE(resolve_database_path(home.paths()), database);
    QCOMPARE(mode_of(log_path), 0600);
    QCOMPARE(mode_of(database), 0600);
    // With earlier files the test made these directories itself through mkpath, so their mode says
    // nothing about the code under test.
    if (packaged && !earlier_files) {
        QCOMPARE(mode_of(QDir(home.home()).filePath("AppData")), 0700);
        QCOMPARE(mode_of(QFileInfo(database).path()), 0700);
    }
    QCOMPARE(count_servers(database), 0);

    // One prepare() call has to leave two files, the default one and the one global_path derives
    // from it, as well as an owner-only settings directory.
    const QString known_hosts = KnownHosts::default_path(home.paths().settings_dir());
    QString error;
    QVERIFY2(KnownHosts::prepare(known_hosts, &error), qPrintable(error));
    QCOMPARE(mode_of(known_hosts), 0600);
    QCOMPARE(mode_of(KnownHosts::global_path(known_hosts)), 0600);
    QCOMPARE(mode_of(home.paths().settings_dir()), 0700);
}

// Runs on a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(StartupTest)
#include "test_startup.moc"

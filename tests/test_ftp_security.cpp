// The FTP backup's protection: TLS required by default and verified (against
// Debian's vsftpd with a CA made for the run), a server without TLS refused
// (pyftpdlib), and an upload that breaks off leaving the old backup intact.
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "app/startup.h"
#include "common/app_paths.h"
#include "common/background_task.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "common/password_protector.h"
#include "settings/backup_controller.h"
#include "settings/backup_file.h"
#include "settings/ftp_client.h"
#include "settings/ftp_settings_dialog.h"
#include "settings/settings_file.h"
#include "support/ftp_server.h"
#include "support/gap_meter.h"
#include "support/vsftpd_server.h"
#include "support/wait_until.h"

using Kind = Dialogs::Kind;

namespace {
// The login that the plain test servers are started with and that the saved settings repeat.
// StallingFtpPeer accepts any login, and the TLS server brings its own user and password.
const QString ftp_user = QStringLiteral("backup");
const QString ftp_password = QStringLiteral("s3cret");
// The error text expected from both the backup and the settings dialog's test, each of which puts
// its own prefix before it.
const QString refused_text = QStringLiteral("FTP服务器不支持TLS加密(AUTH TLS)");

// A file that cannot be opened gives "<missing>" rather than an empty array, so a comparison can
// tell it from an existing but empty file.
QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Replaces what the file held, and reports success only when every byte was accepted. The folder
// must already exist, because QFile does not create it.
bool write_all(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// An FTP peer that logs anyone in and then stays silent at one command; with
// none, it answers RETR but never sends a byte on the data connection.
class StallingFtpPeer : public QObject {
public:
    // silent_at must be in upper case, since answer() compares it with the upper-cased command.
    // Both servers listen on ports picked by the system. The slots run in the thread that made the
    // peer, so that thread's event loop must turn while a client works in another one.
    explicit StallingFtpPeer(const QByteArray& silent_at) : m_silent_at(silent_at) {
        m_control.listen(QHostAddress::LocalHost);
        m_data.listen(QHostAddress::LocalHost);  // taken by the kernel, never served
        connect(&m_control, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_control.nextPendingConnection()) {
                socket->write("220 ready\r\n");
                // One readyRead may bring several commands or only part of one, so just the
                // complete lines are answered and the rest waits for the next signal. With the
                // socket as context, the connection ends together with it.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    while (socket->canReadLine()) answer(socket, socket->readLine().trimmed());
                });
            }
        });
    }
    quint16 port() const { return m_control.serverPort(); }

private:
    // Looks only at the word before the first space, so "RETR servers_backup.json" is answered as
    // "RETR". The EPSV reply names m_data's port, for instance "(|||40000|)", so the client's data
    // connection opens but stays empty after the 150. Commands that are not listed get a 502.
    void answer(QTcpSocket* socket, const QByteArray& line) {
        const QByteArray command = line.split(' ').first().toUpper();
        // No reply goes out and the connection stays open, so the client sees neither an error nor
        // an end and has only its own time-out to stop it.
        if (command == m_silent_at) return;
        if (command == "USER")
            socket->write("331 password please\r\n");
        else if (command == "PASS")
            socket->write("230 logged in\r\n");
        else if (command == "PWD")
            socket->write("257 \"/\"\r\n");
        else if (command == "EPSV")
            socket->write("229 Entering Extended Passive Mode (|||" +
                          QByteArray::number(m_data.serverPort()) + "|)\r\n");
        else if (command == "TYPE")
            socket->write("200 binary\r\n");
        else if (command == "SIZE")
            socket->write("213 100\r\n");
        else if (command == "RETR")
            socket->write("150 sending\r\n");
        else
            socket->write("502 not here\r\n");
    }

    QByteArray m_silent_at;
    QTcpServer m_control;
    QTcpServer m_data;
};

// A busy machine's margin over the few milliseconds a turn takes; a blocked
// window takes seconds.
constexpr qint64 kGapBoundMs = 1000;
}  // namespace

// Each test works in a fresh home folder: the helpers write the server list and the settings files
// there, and a new controller or dialog reads them back through the same paths. Results are taken
// from the recorded boxes, the files in the FTP server's root and the commands that server logged.
// The plain server is the one thing the tests share, so init() clears its traces.
class TestFtpSecurity : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dialog_tls_check_box_data();
    void dialog_tls_check_box();
    void dialog_saves_tls_after_the_five_members();
    void missing_tls_member_reads_as_plain_ftp();
    void ftps_backup_round_trip();
    void ftps_unverified_certificate_refused();
    void server_without_tls_refused();
    void interrupted_upload_keeps_the_old_backup();
    void silent_server_times_out_data();
    void silent_server_times_out();
    void stalled_transfer_ends_by_its_time_out_data();
    void stalled_transfer_ends_by_its_time_out();
    void dialog_test_of_a_silent_server_can_be_cancelled();

private:
    // All three folders are the test's temporary one, which keeps settings and data inside it. It
    // reads m_home, so init() must have run.
    AppPaths paths() const {
        return AppPaths(false, m_home->path(), m_home->path(), m_home->path());
    }
    QString db() const { return m_home->filePath("servers_dev.db"); }
    // A new controller for each call, with no parent window and a callback that does nothing, so
    // that one export or import hands no controller state to the next.
    BackupController controller() {
        return BackupController(nullptr, paths(), db(), [] {});
    }
    void add_servers(int count);
    // tls as std::nullopt writes a file without the member, which is not the same as writing
    // false.
    void save_ftp(int port, const QString& user, const QString& password, std::optional<bool> tls);
    void set_ftp_ca_file(const QString& path);
    // Exports, answers "no" to a local save; the first box.
    Dialogs::Shown export_once();

    // Replaced by init() for each test; the folder of the test before is deleted at that moment.
    std::unique_ptr<QTemporaryDir> m_home;
    // Started once in initTestCase() and kept for the whole run, so its root folder and command
    // log outlive a single test.
    FtpTestServer m_plain;
};

void TestFtpSecurity::initTestCase() {
    Dialogs::set_test_mode(true);
    QString error;
    QVERIFY2(m_plain.start(ftp_user, ftp_password, &error, 280), qPrintable(error));
}

void TestFtpSecurity::init() {
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // The tables must exist before add_servers() inserts into them.
    init_database(db());
    // server_without_tls_refused() demands that no USER or PASS was logged, so logins made by an
    // earlier test must not remain in the list.
    m_plain.clear_commands();
    // A backup left by an earlier test would break the checks that nothing was uploaded.
    QFile::remove(m_plain.root() + "/servers_backup.json");
}

void TestFtpSecurity::cleanup() {
    Dialogs::reset();
}

void TestFtpSecurity::add_servers(int count) {
    Database database(db());
    const PasswordProtector protector = PasswordProtector::for_paths(paths());
    QString error;
    // The password is sealed once and the result stored in every row, so thousands of servers cost
    // a single call to protect().
    const auto sealed = protector.protect("pw", &error);
    QVERIFY2(sealed, qPrintable(error));
    // One transaction around all the inserts: outside it SQLite would commit each row by itself,
    // which is slow for the 3000 rows of the interrupted upload.
    QVERIFY(database.exec("BEGIN"));
    for (int i = 0; i < count; ++i)
        QVERIFY(
            database.exec("INSERT INTO servers (name, ip, username, port, password) "
                          "VALUES (?, ?, ?, ?, ?)",
                          {QStringLiteral("server-%1").arg(i), "10.0.0.1", "root", 22, *sealed}));
    QVERIFY(database.exec("COMMIT"));
}

void TestFtpSecurity::save_ftp(int port, const QString& user, const QString& password,
                               std::optional<bool> tls) {
    // The values follow the order of the saved members: enabled, host, port, username, password,
    // tls. The port is kept as text.
    ConnectionSettings settings{true, "127.0.0.1", QString::number(port), user, password, tls};
    QString error;
    // The protector is made from the same paths that the controller is given, so the password
    // sealed here can be opened again during the export.
    QVERIFY2(SettingsFile::save(paths(), SettingsFile::ftp_file_name, settings,
                                PasswordProtector::for_paths(paths()), &error),
             qPrintable(error));
}

void TestFtpSecurity::set_ftp_ca_file(const QString& path) {
    // A fresh home may not have the settings folder yet, and write_all() does not create it.
    QDir().mkpath(paths().settings_dir());
    // This replaces the whole config.json, leaving ftp_ca_file as its only member.
    QVERIFY(write_all(paths().settings_file("config.json"),
                      QJsonDocument(QJsonObject{{"ftp_ca_file", path}}).toJson()));
}

Dialogs::Shown TestFtpSecurity::export_once() {
    // Earlier boxes are dropped first, so the box at index 0 belongs to this export even when a
    // test exports twice. If no box came up, value(0) gives a default one and the caller's
    // comparison fails instead of reading past the end.
    Dialogs::reset();
    Dialogs::set_test_mode(true);
    controller().export_data();
    return Dialogs::shown().value(0);
}

void TestFtpSecurity::dialog_tls_check_box_data() {
    QTest::addColumn<QByteArray>("file");  // empty: no settings file
    QTest::addColumn<bool>("checked");
    QTest::newRow("new settings file") << QByteArray() << true;
    // A missing member and a missing file mean different things: a file without "tls" leaves the
    // box unchecked, while no file at all starts with it checked.
    QTest::newRow("file from before the member")
        << QByteArray(
               R"({"enabled": true, "host": "h", "port": "21", "username": "u", "password": "p"})")
        << false;
    QTest::newRow("tls true") << QByteArray(R"({"enabled": true, "host": "h", "port": "21", )"
                                            R"("username": "u", "password": "p", "tls": true})")
                              << true;
    QTest::newRow("tls false") << QByteArray(R"({"enabled": true, "host": "h", "port": "21", )"
                                             R"("username": "u", "password": "p", "tls": false})")
                               << false;
}

// Unchecked, a one-line warning says that passwords cross the network in clear.
void TestFtpSecurity::dialog_tls_check_box() {
    QFETCH(QByteArray, file);
    QFETCH(bool, checked);
    if (!file.isEmpty()) {
        QDir().mkpath(paths().settings_dir());
        QVERIFY(write_all(paths().settings_file(SettingsFile::ftp_file_name), file));
    }
    // The dialog deletes itself once closed.
    QPointer<FTPSettingsDialog> dialog = new FTPSettingsDialog(paths());
    QCheckBox* tls = dialog->findChild<QCheckBox*>("tls_checkbox");
    QLabel* warning = dialog->findChild<QLabel*>("tls_warning");
    QVERIFY(tls && warning);
    QCOMPARE(tls->text(), QStringLiteral("要求TLS加密(FTPS)"));
    QCOMPARE(tls->isChecked(), checked);
    // The dialog is never shown here, so isVisible() would be false either way; isVisibleTo()
    // tells whether the label would appear along with the dialog.
    QCOMPARE(warning->isVisibleTo(dialog), !checked);
    QVERIFY(warning->text().contains(QStringLiteral("明文")));
    QCOMPARE(warning->textFormat(), Qt::PlainText);
    QCOMPARE(warning->wordWrap(), false);
    // Flipping the box must flip the warning at once. The rows start from both states, so it is
    // seen both appearing and disappearing.
    tls->setChecked(!checked);
    QCOMPARE(warning->isVisibleTo(dialog), checked);
    QVERIFY(Dialogs::shown().isEmpty());
    delete dialog;
}

void TestFtpSecurity::dialog_saves_tls_after_the_five_members() {
    QPointer<FTPSettingsDialog> dialog = new FTPSettingsDialog(paths());
    dialog->enable_checkbox->setChecked(true);
    dialog->host_input->setText("127.0.0.1");
    dialog->port_input->setText("2121");
    dialog->username_input->setText("u");
    dialog->password_input->setText("p");
    dialog->save_settings();
    // If the dialog has already deleted itself, the QPointer is null and this delete does nothing.
    delete dialog;
    QCOMPARE(Dialogs::shown().last().text, QStringLiteral("FTP设置已保存"));
    const QByteArray saved = read_all(paths().settings_file(SettingsFile::ftp_file_name));
    // The raw bytes are compared, so the order of the members and the spaces between them count
    // too. The password must begin with the protector's "$kv1$" mark, which the clear "p" would
    // not.
    const QByteArray five_members =
        "{\"enabled\": true, \"host\": \"127.0.0.1\", "
        "\"port\": \"2121\", \"username\": \"u\", "
        "\"password\": \"$kv1$";
    QVERIFY2(saved.startsWith(five_members), saved.constData());
    QVERIFY2(saved.endsWith("\", \"tls\": true}"), saved.constData());
    QVERIFY(!saved.contains('\n'));

    // The second dialog starts from the file just saved and changes only the check box. Turning
    // TLS off must write an explicit false, not drop the member.
    QPointer<FTPSettingsDialog> again = new FTPSettingsDialog(paths());
    again->findChild<QCheckBox*>("tls_checkbox")->setChecked(false);
    again->save_settings();
    delete again;
    QVERIFY(read_all(paths().settings_file(SettingsFile::ftp_file_name))
                .endsWith("\", \"tls\": false}"));
}

// An existing file keeps working as before: plain FTP, the upload succeeds.
void TestFtpSecurity::missing_tls_member_reads_as_plain_ftp() {
    add_servers(2);
    save_ftp(m_plain.port(), ftp_user, ftp_password, std::nullopt);
    const QByteArray file = read_all(paths().settings_file(SettingsFile::ftp_file_name));
    // Makes sure the file really lacks the member; otherwise the export below would prove nothing
    // about old files.
    QVERIFY(!file.contains("tls"));
    const Dialogs::Shown box = export_once();
    QCOMPARE(box.text, QStringLiteral("数据已成功备份到FTP服务器！"));
    // The upload goes to a ".part" name first; the real name is taken only by a rename afterwards.
    QVERIFY(m_plain.commands().contains("STOR servers_backup.json.part"));
}

void TestFtpSecurity::ftps_backup_round_trip() {
    const QString reason = VsftpdTestServer::unavailable();
    // A machine that cannot run vsftpd skips the test instead of failing it.
    if (!reason.isEmpty()) QSKIP(qPrintable(reason));
    VsftpdTestServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    add_servers(3);
    // Names the CA behind the server's certificate. Without this step the export ends as in
    // ftps_unverified_certificate_refused().
    set_ftp_ca_file(server.ca_file());
    save_ftp(server.port(), server.user(), server.password(), true);

    const Dialogs::Shown box = export_once();
    QCOMPARE(box.text, QStringLiteral("数据已成功备份到FTP服务器！"));
    // The expected bytes are built from the database with BackupFile's own reader and formatter,
    // so the uploaded file is compared byte for byte.
    const QByteArray expected = BackupFile::format(
        *BackupFile::read_servers(db(), PasswordProtector::for_paths(paths()), nullptr));
    QCOMPARE(read_all(server.root() + "/servers_backup.json"), expected);
    // The partial file must be gone, which shows that it was renamed and not copied.
    QVERIFY(!QFile::exists(server.root() + "/servers_backup.json.part"));

    // And back: the download goes through TLS as well.
    QVERIFY(Database(db()).exec("DELETE FROM servers"));
    Dialogs::reset();
    Dialogs::set_test_mode(true);
    // Yes is the answer to the question that the import asks.
    Dialogs::set_next_answer(QMessageBox::Yes);
    controller().import_data();
    QCOMPARE(Dialogs::shown().last().text, QStringLiteral("数据已成功导入！"));
    QList<Database::Row> rows;
    QVERIFY(Database(db()).query("SELECT name FROM servers", {}, &rows));
    // The table was emptied above, so these three rows can only have come from the server's copy.
    QCOMPARE(rows.size(), 3);

    // The same server refuses a plain login: the TLS above was real.
    save_ftp(server.port(), server.user(), server.password(), false);
    // 530 is FTP's reply for "not logged in". Only the tls flag differs from the export that
    // succeeded.
    QVERIFY2(export_once().text.contains("530"), qPrintable(Dialogs::shown().value(0).text));
}

// Without the run's CA the certificate cannot be verified: nothing is sent.
void TestFtpSecurity::ftps_unverified_certificate_refused() {
    const QString reason = VsftpdTestServer::unavailable();
    if (!reason.isEmpty()) QSKIP(qPrintable(reason));
    VsftpdTestServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    add_servers(1);
    // The settings match those of the round trip; what differs is that set_ftp_ca_file() is not
    // called.
    save_ftp(server.port(), server.user(), server.password(), true);
    const Dialogs::Shown box = export_once();
    QCOMPARE(int(box.kind), int(Kind::Warning));
    QVERIFY2(box.text.startsWith(QStringLiteral("FTP备份失败: ")), qPrintable(box.text));
    // The reason is worded by the TLS side, so only the word "certificate" is looked for, in
    // either case.
    QVERIFY2(box.text.contains(QStringLiteral("certificate"), Qt::CaseInsensitive),
             qPrintable(box.text));
    QVERIFY(!QFile::exists(server.root() + "/servers_backup.json"));
}

void TestFtpSecurity::server_without_tls_refused() {
    add_servers(1);
    save_ftp(m_plain.port(), ftp_user, ftp_password, true);
    const Dialogs::Shown box = export_once();
    QCOMPARE(int(box.kind), int(Kind::Warning));
    QVERIFY2(box.text.startsWith(QStringLiteral("FTP备份失败: ") + refused_text),
             qPrintable(box.text));
    // The box must show its text as it stands, without reading any markup in it.
    QCOMPARE(box.format, Qt::PlainText);
    // The password never went out.
    const QStringList commands = m_plain.commands();
    // Either command is a request to switch to TLS, and a client may try one or the other first.
    // Seeing one proves that the client reached the server and asked.
    QVERIFY2(commands.contains("AUTH TLS") || commands.contains("AUTH SSL"),
             qPrintable(commands.join(", ")));
    for (const QString& command : commands) {
        QVERIFY2(!command.startsWith("USER") && !command.startsWith("PASS"), qPrintable(command));
    }
    QVERIFY(!QFile::exists(m_plain.root() + "/servers_backup.json"));

    // The settings dialog's test says the same.
    QPointer<FTPSettingsDialog> dialog = new FTPSettingsDialog(paths());
    // Drops the export's box, so that the last box below is the one from the dialog's test.
    Dialogs::reset();
    dialog->test_connection();
    delete dialog;
    QVERIFY2(Dialogs::shown().last().text.startsWith(QStringLiteral("连接失败: ") + refused_text),
             qPrintable(Dialogs::shown().last().text));
}

void TestFtpSecurity::interrupted_upload_keeps_the_old_backup() {
    // A server of its own, because the extra arguments that make it break off must not affect the
    // shared m_plain.
    FtpTestServer breaking;
    QString error;
    QVERIFY2(breaking.start(ftp_user, ftp_password, &error, 120, 32 * 1024), qPrintable(error));
    const QByteArray old_backup = "[\n  {\n    \"name\": \"old\"\n  }\n]";
    // Put straight into the server's root, as if an earlier backup had succeeded.
    QVERIFY(write_all(breaking.root() + "/servers_backup.json", old_backup));
    add_servers(3000);  // a backup of several hundred kilobytes
    save_ftp(breaking.port(), ftp_user, ftp_password, false);

    const Dialogs::Shown box = export_once();
    QVERIFY2(box.text.startsWith(QStringLiteral("FTP备份失败: ")), qPrintable(box.text));
    // Shows that the failure came from the broken transfer; a refused login would also give a
    // failure box and leave the old backup untouched.
    QVERIFY2(breaking.commands().join('\n').contains("ABORTED after"),
             qPrintable(breaking.commands().join(", ")));
    QCOMPARE(read_all(breaking.root() + "/servers_backup.json"), old_backup);
    // RNTO is the second half of an FTP rename. Sending it after a broken upload would put the
    // partial file in the old backup's place.
    for (const QString& command : breaking.commands()) QVERIFY(!command.startsWith("RNTO"));
    // The local copy with its clear passwords does not outlive the failure.
    QVERIFY(!QFile::exists(paths().settings_file(BackupFile::temp_export_name)));
}

void TestFtpSecurity::silent_server_times_out_data() {
    QTest::addColumn<QByteArray>("greeting");
    // Writing an empty array sends nothing, so this row needs no case of its own in the server.
    QTest::newRow("never greets") << QByteArray();
    QTest::newRow("greets, never answers the login") << QByteArray("220 ready\r\n");
}

// A peer that takes the connection and then stays silent ends the login by
// the connect time-out (which covers the login), not never.
void TestFtpSecurity::silent_server_times_out() {
    QFETCH(QByteArray, greeting);
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    connect(&silent, &QTcpServer::newConnection, &silent, [&silent, greeting] {
        while (QTcpSocket* socket = silent.nextPendingConnection()) socket->write(greeting);
    });
    struct Outcome {
        // Starts as true so that the check below passes only if the login really ran and reported
        // a failure.
        bool ok = true;
        QString error;
    };
    // Shared with the task because a failed wait returns from the test while the login may still
    // be running; the task's copy keeps the result alive. For the same reason the port is captured
    // by value.
    const auto outcome = std::make_shared<Outcome>();
    const quint16 port = silent.serverPort();
    QElapsedTimer clock;
    clock.start();
    BackgroundTask login([outcome, port](const std::atomic<bool>&) {
        FtpClient client(QStringLiteral("127.0.0.1"), port, ftp_user, ftp_password);
        // The first limit covers connecting and logging in, the second an answer after the login,
        // the third a transfer without data. Here the first, 1500 ms, has to end the wait.
        client.set_timeouts(FtpTimeouts{1500, 1000, 60000});
        outcome->ok = client.login(&outcome->error);
    });
    // The outcome is written by the task's thread, so it is read only after done().
    WAIT_VERIFY(login.done(), 30000);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!outcome->ok);
    QVERIFY(!outcome->error.isEmpty());
    // At least 1000 ms shows that the client waited and was not simply refused; less than 15000 ms
    // shows that the 60000 ms limit did not end it.
    QVERIFY2(elapsed >= 1000 && elapsed < 15000, qPrintable(QString::number(elapsed)));
}

void TestFtpSecurity::stalled_transfer_ends_by_its_time_out_data() {
    QTest::addColumn<QByteArray>("silent_at");
    QTest::addColumn<QString>("error");  // empty: libcurl's own text
    // EPSV is sent to open the data connection, so the login has already succeeded when the peer
    // falls silent.
    QTest::newRow("no answer to a command after the login") << QByteArray("EPSV") << QString();
    QTest::newRow("no data after RETR")
        << QByteArray() << QStringLiteral("超过 3 秒没有收到或发出任何数据");
}

// After the login the server's answers and the data have time-outs of their
// own: a transfer that stalls ends with an error instead of waiting for ever.
void TestFtpSecurity::stalled_transfer_ends_by_its_time_out() {
    QFETCH(QByteArray, silent_at);
    QFETCH(QString, error);
    StallingFtpPeer peer(silent_at);
    struct Outcome {
        bool logged_in = false;
        bool retrieved = true;
        QString error;
        qint64 retrieve_ms = 0;
    };
    const auto outcome = std::make_shared<Outcome>();
    const quint16 port = peer.port();
    const QString local = m_home->filePath("download.json");
    BackgroundTask transfer([outcome, port, local](const std::atomic<bool>&) {
        FtpClient client(QStringLiteral("127.0.0.1"), port, ftp_user, ftp_password);
        // The login gets a generous 10000 ms so that it does not interfere. A missing answer then
        // ends after about 1000 ms and a silent data connection after about 3000 ms, the "3 秒" in
        // the second row's text.
        client.set_timeouts(FtpTimeouts{10000, 1000, 3000});
        outcome->logged_in = client.login(&outcome->error);
        // Leaves retrieved as true; the test checks logged_in first and so reports the login's own
        // error.
        if (!outcome->logged_in) return;
        QElapsedTimer clock;
        // Started after the login, so that only the stalled transfer is measured.
        clock.start();
        outcome->retrieved = client.retrieve(BackupFile::file_name, local, &outcome->error);
        outcome->retrieve_ms = clock.elapsed();
    });
    WAIT_VERIFY(transfer.done(), 30000);
    QVERIFY2(outcome->logged_in, qPrintable(outcome->error));
    QVERIFY(!outcome->retrieved);
    if (error.isEmpty())  // the answer's time-out, before the no-data watchdog
        QVERIFY2(!outcome->error.isEmpty() && !outcome->error.startsWith("超过"),
                 qPrintable(outcome->error));
    else
        QCOMPARE(outcome->error, error);
    // The lower bound sits just under the shorter limit of 1000 ms, so one range serves both rows.
    QVERIFY2(outcome->retrieve_ms >= 900 && outcome->retrieve_ms < 15000,
             qPrintable(QString::number(outcome->retrieve_ms)));
}

// "测试连接" against a peer that never greets runs off the window thread: the
// event loop keeps turning, "取消" ends the test at once without a box, and
// the login left behind ends soon by itself.
void TestFtpSecurity::dialog_test_of_a_silent_server_can_be_cancelled() {
    // Nobody takes the connection from this server, so once it has arrived hasPendingConnections()
    // stays true. The timer below uses that as the sign that the login has reached the peer.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QPointer<FTPSettingsDialog> dialog = new FTPSettingsDialog(paths());
    dialog->enable_checkbox->setChecked(true);
    dialog->host_input->setText("127.0.0.1");
    dialog->port_input->setText(QString::number(silent.serverPort()));
    dialog->username_input->setText(ftp_user);
    dialog->password_input->setText(ftp_password);
    dialog->show();

    QElapsedTimer since_cancel;
    int cancels = 0;
    QTimer canceller;
    // test_connection() returns only when the test is over, so the click must come from a timer
    // that fires in the event loop running inside it. The timer therefore has to be started before
    // the call.
    connect(&canceller, &QTimer::timeout, [&] {
        // Once the login really waits on the peer.
        if (!silent.hasPendingConnections()) return;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() != "progress_dialog" || !widget->isVisible()) continue;
            auto* cancel = widget->findChild<QPushButton*>("progress_cancel");
            // The timer goes on firing every 20 ms; the counter keeps it to a single click even if
            // the progress window is still visible at the next turn.
            if (cancel == nullptr || cancels > 0) return;
            ++cancels;
            // Started before the click, so that the time spent handling the click is counted too.
            since_cancel.start();
            QTest::mouseClick(cancel, Qt::LeftButton);
            return;
        }
    });
    canceller.start(20);
    // Has to exist before test_connection() starts, since it measures the longest pause between
    // turns of the event loop during that call.
    GapMeter meter;
    dialog->test_connection();
    const qint64 after_cancel = since_cancel.elapsed();
    const qint64 largest_gap = meter.largest_ms();
    canceller.stop();

    // Checked before the times: without a click since_cancel was never started and its reading
    // would mean nothing.
    QCOMPARE(cancels, 1);
    QVERIFY2(after_cancel < 1000, qPrintable(QString::number(after_cancel)));
    QVERIFY2(largest_gap < kGapBoundMs, qPrintable(QString::number(largest_gap)));
    QVERIFY(Dialogs::shown().isEmpty());
    // Cancelling ends only the connection test; the settings dialog with its input stays open.
    QVERIFY(dialog->isVisible());
    delete dialog;

    QElapsedTimer join;
    join.start();
    // Waits for the login thread that the cancelled test left behind. The bound shows that it ends
    // by its own time-out and does not hold up the program's exit for long.
    BackgroundTask::join_abandoned();
    QVERIFY2(join.elapsed() < 5000, qPrintable(QString::number(join.elapsed())));
}

// Supplies main() with the application object that the widgets need, and runs each test once for
// every row of its _data function.
QTEST_MAIN(TestFtpSecurity)
#include "test_ftp_security.moc"

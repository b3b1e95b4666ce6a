// Tunnel and FTP settings: the files' bytes, the dialogs' loading, testing and
// saving, and the reader the connect path uses. The view setting's file.
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "common/app_paths.h"
#include "common/config.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "common/password_protector.h"
#include "settings/ftp_settings_dialog.h"
#include "settings/proxy_settings_dialog.h"
#include "settings/settings_file.h"
#include "settings/view_settings.h"
#include "support/ftp_server.h"
#include "support/wait_until.h"

using Kind = Dialogs::Kind;

// Qt Test runs initTestCase() once, then for each test slot its _data slot followed by the slot
// itself once per row, with init() and cleanup() around each run. A row therefore starts with an
// empty home folder and an empty console list, and only the FTP server lives on from row to row.
// The _data slots run before the init() of their rows, so they must not use paths(), file() or
// write().
class TestSettingsFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void save_writes_bytes_data();
    void save_writes_bytes();
    void load_applies_file_data();
    void load_applies_file();
    void test_connection_data();
    void test_connection();
    void ftp_dialog_is_modeless_and_destroyed_on_close();
    void read_tunnel_data();
    void read_tunnel();
    void view_settings_read_data();
    void view_settings_read();
    void view_settings_write_round_trip();
    void view_settings_members_data();
    void view_settings_members();
    void view_settings_members_round_trip();
    void tunnel_login_choice_data();
    void tunnel_login_choice();
    void hostile_values_data();
    void hostile_values();

private:
    // Built from the current m_home on each call, so a result belongs to the row that asked for
    // it. m_home is null until the first init().
    AppPaths paths() const {
        return AppPaths(false, m_home->path(), m_home->path(), m_home->path());
    }
    QString file(const QString& name) const { return paths().settings_file(name); }
    void write(const QString& name, const QByteArray& bytes);

    // Replaced by init(). Destroying the old QTemporaryDir removes the previous row's folder with
    // its files.
    std::unique_ptr<QTemporaryDir> m_home;
    // Console lines caught by the sink since init(). Tests compare it with the exact lines they
    // expect, or with none.
    QStringList m_console;
    // Started once and shared by the rows, so its list of commands must be cleared before a row
    // compares it.
    FtpTestServer m_ftp;
};

void TestSettingsFiles::initTestCase() {
    // Set before any dialog is built: the tests press buttons and then read the boxes from
    // Dialogs::shown(), with nobody there to close one.
    Dialogs::set_test_mode(true);
    QString error;
    // A failure here makes Qt Test skip the test slots, so none of them runs without its server.
    QVERIFY2(m_ftp.start(QStringLiteral("backup"), QStringLiteral("s3cret"), &error),
             qPrintable(error));
}

void TestSettingsFiles::init() {
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_console.clear();
    // The sink appends to this object's list, which is why cleanup() has to take it away again.
    set_console_sink([this](const QString& line) { m_console.append(line); });
}

void TestSettingsFiles::cleanup() {
    // Rows count boxes from nothing: one press must give a size() of 1, so no box of an earlier
    // row may remain.
    Dialogs::reset();
    set_console_sink(nullptr);
}

// Puts a settings file in place before the code under test reads it, making the folder first if
// needed. The bytes are on disk on return because the destructor of out flushes and closes the
// file. QVERIFY leaves only this function, not the test that called it.
void TestSettingsFiles::write(const QString& name, const QByteArray& bytes) {
    QDir().mkpath(paths().settings_dir());
    QFile out(file(name));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(bytes);
}

// Each row fills the tunnel dialog and presses "保存". Expected bytes use "<pw>"
// where the protected password stands; an empty expectation means no file.
void TestSettingsFiles::save_writes_bytes_data() {
    // fields holds host, port, username and password in that order, as typed, with any blanks
    // around them. box is the full text of the one message box the press must bring up.
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("box");

    // With the tunnel off, empty fields are not refused. The empty password is stored as "" and
    // not in protected form, so this row has no "<pw>".
    QTest::newRow("off_and_empty_saved_as_is")
        << false << QStringList{"", "", "", ""}
        << QByteArray(
               R"({"enabled": false, "host": "", "port": "", "username": "", "password": ""})")
        << "代理设置已保存";
    QTest::newRow("chinese_host_escaped")
        << true << QStringList{" 跳板.中国 ", "2222 ", "root", "pw"}
        << QByteArray(R"({"enabled": true, "host": "\u8df3\u677f.\u4e2d\u56fd", "port": "2222", )"
                      R"("username": "root", "password": "<pw>"})")
        << "代理设置已保存";
    // U+1F600 lies above U+FFFF and needs two escapes: less 0x10000 it is 0xF600, whose upper ten
    // bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
    QTest::newRow("beyond_bmp_as_surrogate_pair_quotes_escaped")
        << true << QStringList{"h\"😀\\", "22", "u", "pw"}
        << QByteArray(R"({"enabled": true, "host": "h\"\ud83d\ude00\\", "port": "22", )"
                      R"("username": "u", "password": "<pw>"})")
        << "代理设置已保存";
    // This row and the next stand just outside the two ends of the range 1 to 65535. A refused
    // port leaves no file behind.
    QTest::newRow("port_0_refused") << true << QStringList{"h", "0", "u", "pw"} << QByteArray()
                                    << "端口号必须是1-65535之间的数字";
    QTest::newRow("port_65536_refused") << true << QStringList{"h", "65536", "u", "pw"}
                                        << QByteArray() << "端口号必须是1-65535之间的数字";
    // The password is two blanks. It is trimmed before the check and so counts as empty.
    QTest::newRow("empty_field_refused")
        << true << QStringList{"h", "22", "u", "  "} << QByteArray() << "请填写所有字段";
    // Read as the server editor reads its port: full-width digits and
    // ideographic spaces, as a Chinese input method types them.
    QTest::newRow("full_width_port_accepted")
        << true << QStringList{"h", QString::fromUtf8("\u3000２２２２\u3000"), "u", "pw"}
        << QByteArray(R"({"enabled": true, "host": "h", "port": "\uff12\uff12\uff12\uff12", )"
                      R"("username": "u", "password": "<pw>"})")
        << "代理设置已保存";
    // U+FF10 is read as the digit 0, so the range check refuses it just as it refuses "0".
    QTest::newRow("full_width_port_0_refused")
        << true << QStringList{"h", QString::fromUtf8("０"), "u", "pw"} << QByteArray()
        << "端口号必须是1-65535之间的数字";
}

// Drives the dialog without showing it, checks the box and the file's bytes, then loads the file
// into a second dialog. The protected password is not known in advance, so it is first decrypted
// for comparison and then swapped for "<pw>" to make the bytes comparable.
void TestSettingsFiles::save_writes_bytes() {
    QFETCH(bool, enabled);
    QFETCH(QStringList, fields);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, box);

    ProxySettingsDialog dialog(paths());
    dialog.enable_checkbox->setChecked(enabled);
    dialog.host_input->setText(fields[0]);
    dialog.port_input->setText(fields[1]);
    dialog.username_input->setText(fields[2]);
    dialog.password_input->setText(fields[3]);
    dialog.save_btn->click();

    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().last().text, box);
    const QString path = file(SettingsFile::proxy_file_name);
    // A refused save must leave the dialog unaccepted as well as write nothing. Rejected is also
    // the result a QDialog has before it is finished.
    if (bytes.isEmpty()) {
        QVERIFY(!QFile::exists(path));
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        return;
    }
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QFile in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QByteArray written = in.readAll();
    // Neither the group nor others may read the file, since it holds login data.
    QCOMPARE(in.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    // The password is stored protected and comes back clear.
    const QRegularExpression stored(R"re("password": "(\$kv1\$[^"]+)")re");
    const auto match = stored.match(QString::fromUtf8(written));
    // Rows without "<pw>" skip this step and compare the file as it stands. For the others the
    // pattern must match, so a password stored in clear fails here.
    if (bytes.contains("<pw>")) {
        QVERIFY(match.hasMatch());
        QString error;
        // Compared as an optional, so a failed unprotect(), which has no value, cannot pass for an
        // empty password. A protector made from the same paths must be able to open what the
        // dialog stored.
        QCOMPARE(PasswordProtector::for_paths(paths()).unprotect(match.captured(1), &error),
                 std::optional<QString>(fields[3].trimmed()));
        written.replace(match.captured(1).toUtf8(), "<pw>");
    }
    QCOMPARE(written, bytes);

    // Read back by a new dialog: the same values.
    ProxySettingsDialog again(paths());
    QCOMPARE(again.enable_checkbox->isChecked(), enabled);
    QCOMPARE(again.host_input->text(), fields[0].trimmed());
    // In the row with the tunnel off the port comes back as "", not as the 22 shown when there is
    // no file: a member that is present wins over the default even when empty.
    QCOMPARE(again.port_input->text(), fields[1].trimmed());
    QCOMPARE(again.password_input->text(), fields[3].trimmed());
    // Covers both dialogs: the first found no file, the second read the new one, and neither has
    // anything to report.
    QVERIFY(m_console.isEmpty());
}

void TestSettingsFiles::load_applies_file_data() {
    QTest::addColumn<QByteArray>("bytes");  // empty: no file
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QStringList>("fields");
    // The start of the single console line expected; empty means that nothing may be printed.
    QTest::addColumn<QString>("console");

    // These are the tunnel dialog's own defaults. The rows below show them again wherever a member
    // was not applied.
    QTest::newRow("no_file_defaults")
        << QByteArray() << false << QStringList{"", "22", "root", ""} << QString();
    QTest::newRow("numeric_port_shown_as_text_clear_password_accepted")
        << QByteArray(
               R"({"enabled": true, "host": "h", "port": 2200, "username": "u", "password": "clear"})")
        << true << QStringList{"h", "2200", "u", "clear"} << QString();
    QTest::newRow("escaped_host_and_missing_members")
        << QByteArray(R"({"host": "\u8df3\u677f"})") << false
        << QStringList{"跳板", "22", "root", ""} << QString();
    // The closing brace is missing, so the visible "enabled": true is not applied either. Only the
    // prefix is compared, as the rest of the line is the parser's own text.
    QTest::newRow("not_json_leaves_dialog_as_built")
        << QByteArray("{\"enabled\": true,") << false << QStringList{"", "22", "root", ""}
        << "加载代理设置失败: ";
    QTest::newRow("not_an_object") << QByteArray("[true]") << false
                                   << QStringList{"", "22", "root", ""} << "加载代理设置失败: ";
    // Members are applied one after another until one fails. Here enabled, host and port "23" are
    // already in place when the number in username stops the load, so username keeps "root" and
    // the password "p" is not reached.
    QTest::newRow("wrong_type_stops_after_host")
        << QByteArray(
               R"({"enabled": true, "host": "h", "port": "23", "username": 5, "password": "p"})")
        << true << QStringList{"h", "23", "root", ""}
        << "加载代理设置失败: 成员 \"username\" 的类型不正确";
    // enabled is applied first, so its failure also keeps the valid host "h" out of the dialog.
    QTest::newRow("enabled_of_wrong_type")
        << QByteArray(R"({"enabled": "yes", "host": "h"})") << false
        << QStringList{"", "22", "root", ""} << "加载代理设置失败: 成员 \"enabled\" 的类型不正确";
    // The password fails last, after the other fields are filled. Its field stays empty and does
    // not show the stored "$kv1$" text.
    QTest::newRow("damaged_protected_password")
        << QByteArray(
               R"({"enabled": true, "host": "h", "port": "22", "username": "u", "password": "$kv1$AAAA"})")
        << true << QStringList{"h", "22", "u", ""} << "加载代理设置失败: ";
}

void TestSettingsFiles::load_applies_file() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, checked);
    QFETCH(QStringList, fields);
    QFETCH(QString, console);

    if (!bytes.isEmpty()) write(SettingsFile::proxy_file_name, bytes);
    ProxySettingsDialog dialog(paths());
    QCOMPARE(dialog.enable_checkbox->isChecked(), checked);
    QCOMPARE(dialog.host_input->text(), fields[0]);
    QCOMPARE(dialog.port_input->text(), fields[1]);
    QCOMPARE(dialog.username_input->text(), fields[2]);
    QCOMPARE(dialog.password_input->text(), fields[3]);
    // The fields follow the checkbox after a load that stopped halfway too: in the row with the
    // wrong username the box is checked and the host can be edited.
    QCOMPARE(dialog.host_input->isEnabled(), checked);
    QCOMPARE(dialog.password_input->echoMode(), QLineEdit::Password);
    if (console.isEmpty()) {
        QVERIFY(m_console.isEmpty());
    } else {
        QCOMPARE(m_console.size(), 1);
        QVERIFY2(m_console.first().startsWith(console), qPrintable(m_console.first()));
    }
    // Load failures go to the console only; opening the dialog must not bring up a message box.
    QVERIFY(Dialogs::shown().isEmpty());
}

// The FTP dialog's test against the test's FTP server; port "{port}" is its port.
void TestSettingsFiles::test_connection_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("commands");

    // A full session as the test server records it. The password is masked there, so this list
    // suits any row that logs in.
    const QStringList login{"USER backup", "PASS ***", "PWD", "QUIT"};
    // The checkbox is looked at first: no command may reach the server although the login is
    // valid.
    QTest::newRow("disabled") << false << QStringList{"127.0.0.1", "{port}", "backup", "s3cret"}
                              << int(Kind::Warning) << "请先启用FTP备份" << QStringList();
    // "0" converts to a number but then counts as a field not filled in, hence the warning and not
    // a range message as in the tunnel dialog.
    QTest::newRow("port_0_is_an_empty_field")
        << true << QStringList{"127.0.0.1", "0", "backup", "s3cret"} << int(Kind::Warning)
        << "请填写所有字段" << QStringList();
    // The port is converted before the fields are checked for being empty. With everything empty
    // the box is therefore the conversion error and not "请填写所有字段".
    QTest::newRow("empty_port_fails_conversion_first")
        << true << QStringList{"", "", "", ""} << int(Kind::Critical)
        << "连接失败: 端口号无效: \"\"" << QStringList();
    QTest::newRow("logs_in_and_quits")
        << true << QStringList{" 127.0.0.1 ", "{port}", "backup", "s3cret "}
        << int(Kind::Information) << "FTP服务器连接测试成功!" << login;
    QTest::newRow("full_width_port_logs_in")
        << true << QStringList{"127.0.0.1", "{wide_port}", "backup", "s3cret"}
        << int(Kind::Information) << "FTP服务器连接测试成功!" << login;
    // The server's 530 ends the session at PASS, so neither PWD nor QUIT follows.
    QTest::newRow("wrong_password")
        << true << QStringList{"127.0.0.1", "{port}", "backup", "wrong"} << int(Kind::Critical)
        << "连接失败: Access denied: 530" << QStringList{"USER backup", "PASS ***"};
}

void TestSettingsFiles::test_connection() {
    QFETCH(bool, enabled);
    QFETCH(QStringList, fields);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, commands);

    // The server has served earlier rows. Without this their commands would appear in the
    // comparison below.
    m_ftp.clear_commands();
    QPointer<FTPSettingsDialog> dialog = new FTPSettingsDialog(paths());
    dialog->enable_checkbox->setChecked(enabled);
    dialog->host_input->setText(fields[0]);
    // The same port in full-width digits, as a Chinese input method types it.
    QString wide_port;
    // Adds the digit's value to U+FF10, the full-width zero: for port 2121 the digit 2 becomes
    // U+FF12 and 1 becomes U+FF11.
    for (const QChar digit : QString::number(m_ftp.port()))
        wide_port.append(QChar(0xff10 + digit.digitValue()));
    // The order of the two replacements does not matter: "{wide_port}" does not contain "{port}",
    // because its brace is followed by "wide".
    dialog->port_input->setText(QString(fields[1])
                                    .replace("{port}", QString::number(m_ftp.port()))
                                    .replace("{wide_port}", wide_port));
    dialog->username_input->setText(fields[2]);
    dialog->password_input->setText(fields[3]);
    // The test peer speaks plain FTP only.
    dialog->findChild<QCheckBox*>("tls_checkbox")->setChecked(false);
    dialog->test_btn->click();

    // No waiting here: the connection attempt has to be over and its box recorded when click()
    // returns.
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(int(Dialogs::shown().first().kind), kind);
    QCOMPARE(Dialogs::shown().first().text, text);
    // The server's list is waited for and not read once, since the client's box does not prove
    // that the server has recorded the last command yet.
    WAIT_COMPARE(m_ftp.commands(), commands, 60000);
    // Testing a connection must not save what was typed.
    QVERIFY(!QFile::exists(file(SettingsFile::ftp_file_name)));
    // The dialog has no parent, so nothing else would delete it at the end of the row.
    delete dialog;
}

// Checks the life of a dialog from open_modeless(): visible without blocking, filled from the
// file, and gone after it is closed. The QPointer turns null when the dialog is destroyed, which
// is how the end is observed.
void TestSettingsFiles::ftp_dialog_is_modeless_and_destroyed_on_close() {
    write(SettingsFile::ftp_file_name, R"({"enabled": true, "host": "ftp", "port": 21.0})");
    QWidget parent;
    QPointer<FTPSettingsDialog> dialog = FTPSettingsDialog::open_modeless(paths(), &parent);
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("FTP设置"));
    QCOMPARE(dialog->size(), QSize(380, 360));
    QCOMPARE(dialog->host_input->text(), QStringLiteral("ftp"));
    // A number is shown the way it stands in the file: 21.0 is not shortened to 21.
    QCOMPARE(dialog->port_input->text(), QStringLiteral("21.0"));
    // The file names no user. The FTP dialog then leaves the field empty, where the tunnel dialog
    // would show "root".
    QCOMPARE(dialog->username_input->text(), QString());
    dialog->cancel_btn->click();
    // Closing only posts the deletion, and no event loop runs here to carry it out. Asking for
    // DeferredDelete events by type delivers it now; otherwise the pointer would still be set on
    // the next line.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(dialog.isNull());
    QVERIFY(Dialogs::shown().isEmpty());
}

void TestSettingsFiles::read_tunnel_data() {
    QTest::addColumn<QByteArray>("bytes");  // empty: no file
    // ok tells whether read_tunnel() returns a value at all. A tunnel that is switched off is a
    // value too, with enabled false; error is the start of the message when there is none.
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("error");

    // The tail of an object whose first member is still open: R"({"enabled": true)" + full gives a
    // complete file. It starts with the comma and ends with the brace.
    const QByteArray full =
        R"(, "host": "jump", "port": "2222", "username": "u", "password": "p"})";
    QTest::newRow("no_file") << QByteArray() << true << false << QString();
    // While the tunnel is off the other members are not required: this file has a host and nothing
    // else, and still reads without error.
    QTest::newRow("enabled_missing")
        << QByteArray(R"({"host": "jump"})") << true << false << QString();
    // null, 0 and "" count as off, and in the rows below "yes" and 1 count as on. The dialog is
    // stricter with the same file and reports "yes" as a wrong type.
    QTest::newRow("enabled_null") << QByteArray(R"({"enabled": null})") << true << false
                                  << QString();
    QTest::newRow("enabled_zero") << QByteArray(R"({"enabled": 0})") << true << false << QString();
    QTest::newRow("enabled_empty_text")
        << QByteArray(R"({"enabled": ""})") << true << false << QString();
    QTest::newRow("enabled_text") << QByteArray(R"({"enabled": "yes")") + full << true << true
                                  << QString();
    QTest::newRow("enabled_true") << QByteArray(R"({"enabled": true)") + full << true << true
                                  << QString();
    QTest::newRow("numeric_port")
        << QByteArray(
               R"({"enabled": 1, "host": "jump", "port": 2222, "username": "u", "password": "p"})")
        << true << true << QString();
    // The port keeps its full-width digits in the file, so the reader converts them itself: a
    // blank, four times U+FF12 and an ideographic space give 2222.
    QTest::newRow("full_width_port")
        << QByteArray(
               R"({"enabled": true, "host": "jump", "port": " \uff12\uff12\uff12\uff12\u3000", )"
               R"("username": "u", "password": "p"})")
        << true << true << QString();
    // Once the tunnel is on, a missing member is an error. No default steps in, unlike in the
    // dialog, which would leave its host field empty.
    QTest::newRow("missing_host")
        << QByteArray(R"({"enabled": true, "port": "22", "username": "u", "password": "p"})")
        << false << false << "缺少成员 \"host\"";
    QTest::newRow("port_not_a_number")
        << QByteArray(
               R"({"enabled": true, "host": "jump", "port": "x", "username": "u", "password": "p"})")
        << false << false << "端口号无效: \"x\"";
    QTest::newRow("not_json") << QByteArray("nope") << false << false << "parse error";
}

void TestSettingsFiles::read_tunnel() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(bool, enabled);
    QFETCH(QString, error);

    if (!bytes.isEmpty()) write(SettingsFile::proxy_file_name, bytes);
    QString message;
    const auto tunnel = SettingsFile::read_tunnel(paths(), &message);
    QCOMPARE(tunnel.has_value(), ok);
    if (!ok) {
        QVERIFY2(message.startsWith(error), qPrintable(message));
        return;
    }
    QCOMPARE(tunnel->enabled, enabled);
    // The target is looked at only when the tunnel is on. The rows that are on describe the same
    // target in different spellings, so the expected values can be fixed here.
    if (enabled) {
        QCOMPARE(tunnel->target.host, QStringLiteral("jump"));
        QCOMPARE(tunnel->target.port, 2222);
        QCOMPARE(tunnel->target.username, QStringLiteral("u"));
        QCOMPARE(tunnel->target.password, QStringLiteral("p"));
        // A file from before key logins is a password tunnel.
        QCOMPARE(int(tunnel->target.auth), int(AuthMethod::password));
    }
}

void TestSettingsFiles::tunnel_login_choice_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("tail");  // what follows the password member
    // The dialog's size depends on the login method: its width stays 400, its height is 290 for a
    // password, 330 for a key file and 250 for the agent.
    QTest::addColumn<QSize>("size");
    QTest::newRow("password_file_as_before") << int(AuthMethod::password) << "pw"
                                             << QByteArray("}") << QSize(400, 290);
    QTest::newRow("key_with_empty_passphrase")
        << int(AuthMethod::key_file) << ""
        << QByteArray(", \"auth\": \"key\", \"key_file\": \"/k/id_\\u5bc6\"}") << QSize(400, 330);
    // The key path typed by the test does not reach the file: for the agent key_file is written as
    // "".
    QTest::newRow("agent") << int(AuthMethod::agent) << "ignored"
                           << QByteArray(R"(, "auth": "agent", "key_file": ""})") << QSize(400, 250);
}

// Saves one login method through the dialog and reads it back in two ways, with a new dialog and
// with read_tunnel(), since both must agree on the method.
void TestSettingsFiles::tunnel_login_choice() {
    QFETCH(int, method);
    QFETCH(QString, password);
    QFETCH(QByteArray, tail);
    QFETCH(QSize, size);
    ProxySettingsDialog dialog(paths());
    dialog.enable_checkbox->setChecked(true);
    dialog.set_auth_method(AuthMethod(method));
    QCOMPARE(dialog.size(), size);
    dialog.host_input->setText("jump");
    dialog.port_input->setText("22");
    dialog.username_input->setText("u");
    dialog.password_input->setText(password);
    // Filled in for each method, so the rows also show what happens to a path the method has no
    // use for.
    dialog.key_file_input->setText(QStringLiteral("/k/id_密"));
    dialog.save_btn->click();
    QCOMPARE(Dialogs::shown().last().text, QStringLiteral("代理设置已保存"));

    QFile in(file(SettingsFile::proxy_file_name));
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray written = in.readAll();
    QVERIFY2(written.endsWith(tail), written.constData());
    QVERIFY(written.startsWith(R"({"enabled": true, "host": "jump", "port": "22", "username": "u", "password": )"));

    ProxySettingsDialog again(paths());
    QCOMPARE(int(again.auth_method()), method);
    // The new dialog takes its size from the method it loaded; nobody called set_auth_method() on
    // it.
    QCOMPARE(again.size(), size);
    QString error;
    const auto tunnel = SettingsFile::read_tunnel(paths(), &error);
    QVERIFY2(tunnel, qPrintable(error));
    QCOMPARE(int(tunnel->target.auth), method);
    if (AuthMethod(method) == AuthMethod::key_file) {
        QCOMPARE(again.key_file_input->text(), QStringLiteral("/k/id_密"));
        QCOMPARE(tunnel->target.key_file, QStringLiteral("/k/id_密"));
        QCOMPARE(tunnel->target.password, QString());
    }
}

namespace {
// Permission bits of a file or folder, -1 when there is none.
int _mode(const QString& path) {
    // The word struct is needed: the function stat() hides the type of the same name.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    // Drops the file type and keeps the permission bits with the set-id and sticky bits: 0100600
    // becomes 0600. Comparing with 0700 thus also requires those extra bits to be clear.
    return static_cast<int>(info.st_mode & 07777);
}
}  // namespace

void TestSettingsFiles::view_settings_read_data() {
    QTest::addColumn<QByteArray>("bytes");  // null: no file
    QTest::addColumn<bool>("terminal_mode");
    QTest::newRow("no_file") << QByteArray() << false;
    QTest::newRow("on") << QByteArray(R"({"terminal_mode": true})") << true;
    QTest::newRow("off") << QByteArray(R"({"terminal_mode": false})") << false;
    QTest::newRow("other_members_beside")
        << QByteArray(R"({"x": 1, "terminal_mode": true})") << true;
    QTest::newRow("member_missing") << QByteArray(R"({"mode": true})") << false;
    // Only a JSON true switches the mode on. Text and the number 1 read as off, although the
    // tunnel reader accepts both for its enabled.
    QTest::newRow("text_true") << QByteArray(R"({"terminal_mode": "true"})") << false;
    QTest::newRow("number_one") << QByteArray(R"({"terminal_mode": 1})") << false;
    QTest::newRow("not_an_object") << QByteArray("[true]") << false;
    // The member can be seen in the text, but without the closing brace the file is not valid JSON
    // and the whole of it is ignored.
    QTest::newRow("cut_short") << QByteArray(R"({"terminal_mode": true)") << false;
    QTest::newRow("not_json") << QByteArray("terminal_mode=true") << false;
    // QByteArray("") is empty but not null, so a file of zero bytes is written, unlike in the
    // "no_file" row.
    QTest::newRow("empty_file") << QByteArray("") << false;
}

void TestSettingsFiles::view_settings_members_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("font_size");
    QTest::addColumn<int>("scrollback");
    QTest::addColumn<bool>("blink");
    QTest::addColumn<bool>("confirm_paste");
    // Shows the defaults: no font family, size 11, 10000 lines, no blinking, and a question before
    // pasting.
    QTest::newRow("earlier_version_file")
        << QByteArray(R"({"terminal_mode": true})") << QString() << 11 << 10000 << false << true;
    QTest::newRow("all_set")
        << QByteArray(R"({"terminal_mode": false, "font_family": "Noto Sans Mono", "font_size": 14,)"
                      R"( "scrollback_lines": 50000, "cursor_blink": true, "confirm_paste": false})")
        << QStringLiteral("Noto Sans Mono") << 14 << 50000 << true << false;
    // A number outside its range is moved to the nearest limit and not replaced by the default:
    // size 1000 becomes 48, and 5 lines become 1000.
    QTest::newRow("out_of_range_clamped")
        << QByteArray(R"({"font_size": 1000, "scrollback_lines": 5})") << QString() << 48 << 1000
        << false << true;
    // Neither number fits a 32-bit int, yet each still ends at the limit on its own side, 6 and
    // 100000.
    QTest::newRow("huge_number_clamped")
        << QByteArray(R"({"font_size": -99999999999, "scrollback_lines": 99999999999999})")
        << QString() << 6 << 100000 << false << true;
    // A wrong type gives that member its default and does not spoil the others. 2.5 is not taken
    // as a line count, nor 1 as true.
    QTest::newRow("wrong_types_are_defaults")
        << QByteArray(R"({"font_family": 3, "font_size": "12", "scrollback_lines": 2.5,)"
                      R"( "cursor_blink": 1, "confirm_paste": null})")
        << QString() << 11 << 10000 << false << true;
}

void TestSettingsFiles::view_settings_members() {
    QFETCH(QByteArray, bytes);
    write(ViewSettings::file_name, bytes);
    const ViewSettings read = ViewSettings::read(paths());
    // QTEST compares with the named column of the current row, so the columns other than bytes
    // need no QFETCH. The member and its column must have the same type.
    QTEST(read.font_family, "family");
    QTEST(read.font_size, "font_size");
    QTEST(read.scrollback_lines, "scrollback");
    QTEST(read.cursor_blink, "blink");
    QTEST(read.confirm_paste, "confirm_paste");
}

void TestSettingsFiles::view_settings_members_round_trip() {
    ViewSettings changed;
    changed.font_family = QStringLiteral("文泉驿等宽微米黑 \"quoted\"");
    changed.font_size = 15;
    changed.scrollback_lines = 2000;
    changed.cursor_blink = true;
    changed.confirm_paste = false;
    changed.log_time_stamps = true;
    QString error;
    QVERIFY2(changed.write(paths(), &error), qPrintable(error));
    // Compares whole objects, so log_time_stamps is covered here although the table above has no
    // column for it.
    QVERIFY(ViewSettings::read(paths()) == changed);
    // Defaults are not written: the file stays what an earlier version wrote.
    QCOMPARE(ViewSettings().format(), QByteArray(R"({"terminal_mode": false})"));
}

void TestSettingsFiles::view_settings_read() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, terminal_mode);
    // Tests for null and not for empty, so that the "empty_file" row really gets its file.
    if (!bytes.isNull()) write(ViewSettings::file_name, bytes);
    QCOMPARE(ViewSettings::read(paths()).terminal_mode, terminal_mode);
}

void TestSettingsFiles::view_settings_write_round_trip() {
    const QString path = file(ViewSettings::file_name);
    // Unreadable: a folder where the file belongs.
    QVERIFY(QDir().mkpath(path));
    QVERIFY(!ViewSettings::read(paths()).terminal_mode);
    // mkpath() also made the settings folder, with ordinary permissions. Both must go, the inner
    // one first because rmdir() removes only empty folders; otherwise write() would not make the
    // folder itself and the 0700 below would not be its doing.
    QVERIFY(QDir().rmdir(path));
    QVERIFY(QDir().rmdir(paths().settings_dir()));

    QString error;
    ViewSettings on;
    on.terminal_mode = true;
    // The settings directory is made as the other settings files make it.
    QVERIFY2(on.write(paths(), &error), qPrintable(error));
    QCOMPARE(_mode(paths().settings_dir()), 0700);
    QCOMPARE(_mode(path), 0600);
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray(R"({"terminal_mode": true})"));
    written.close();
    QVERIFY(ViewSettings::read(paths()).terminal_mode);

    // A file others could read is replaced by an owner-only one.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // The file stands at 0644 and holds true. Writing the defaults over it must change both: the
    // mode to 0600 and the content to off.
    QVERIFY2(ViewSettings().write(paths(), &error), qPrintable(error));
    QCOMPARE(_mode(path), 0600);
    QVERIFY(!ViewSettings::read(paths()).terminal_mode);
}

namespace {
// A depth of 3 gives "[[[]]]". The text is twice as long as the depth: 20,000 levels take 40,000
// bytes and stay under the 64 KB limit of the view file, 500,000 levels take 1,000,000 and do not.
QByteArray _nested_arrays(int depth) {
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}
}  // namespace

// Values no settings file should hold: nesting deep enough to overflow the
// stack of any recursive walk (the JSON library's dump among them), and an
// object or an array where text or a number belongs. Each is refused with a
// message that names the problem and never shows the value. kind: "tunnel"
// (the connect path and its dialog), "ftp", "config" (config.json, its
// console line) or "view" (view_settings.json, read as off).
void TestSettingsFiles::hostile_values_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    const QByteArray deep = _nested_arrays(500000);
    const QString too_deep = QStringLiteral("JSON 嵌套层数超过 16 层");
    // Returns a complete settings object with the value of one member replaced by raw JSON. The
    // old value runs from after the colon to the next comma, or to the closing brace for the last
    // member, which works because no value in the template contains either. member("port", "[22,
    // [23]]") gives "port": [22, [23]]. name must be a member of the template.
    const auto member = [](const char* name, const QByteArray& value) {
        QByteArray bytes = R"({"enabled": true, "host": "h", "port": "22", "username": "u", )"
                           R"("password": "p", "auth": "key", "key_file": "/k"})";
        const QByteArray find = QByteArray("\"") + name + "\": ";
        const int start = bytes.indexOf(find) + find.size();
        const int end =
            bytes.indexOf(',', start) >= 0 ? bytes.indexOf(',', start) : bytes.indexOf('}', start);
        return bytes.replace(start, end - start, value);
    };
    // Both files go through the same reader, so they get the same rows and the same messages. The
    // kind in front keeps the row names apart.
    for (const char* kind : {"tunnel", "ftp"}) {
        QTest::addRow("%s/500000_nested_arrays", kind) << kind << deep << too_deep;
        QTest::addRow("%s/500000_nested_arrays_as_port", kind)
            << kind << member("port", deep) << too_deep;
        QTest::addRow("%s/object_as_host", kind)
            << kind << member("host", R"({"h": "x"})") << "成员 \"host\" 的类型不正确";
        QTest::addRow("%s/array_as_port", kind)
            << kind << member("port", "[22, [23]]") << "成员 \"port\" 的类型不正确";
        QTest::addRow("%s/object_as_port", kind)
            << kind << member("port", R"({"p": {"q": 22}})") << "成员 \"port\" 的类型不正确";
    }
    QTest::newRow("tunnel/array_as_auth")
        << "tunnel" << member("auth", R"(["key", ["agent"]])") << "成员 \"auth\" 的类型不正确";
    QTest::newRow("config/500000_nested_arrays")
        << "config" << deep << "读取配置文件失败: " + too_deep;
    QTest::newRow("config/500000_nested_arrays_as_url")
        << "config" << QByteArray(R"({"website_url": )") + deep + "}"
        << "读取配置文件失败: " + too_deep;
    // A wrong type for this member is passed over without a console line, so the expected error is
    // empty and only the default address shows that the value was dropped.
    QTest::newRow("config/object_as_url")
        << "config" << QByteArray(R"({"website_url": {"u": ["x"]}})") << QString();
    // The file is limited to 64 KB: 500,000 levels are refused for their size,
    // 20,000 by their depth.
    QTest::newRow("view/500000_nested_arrays") << "view" << deep << QString();
    QTest::newRow("view/20000_nested_arrays_as_mode")
        << "view" << QByteArray(R"({"terminal_mode": )") + _nested_arrays(20000) + "}" << QString();
    QTest::newRow("view/object_as_mode")
        << "view" << QByteArray(R"({"terminal_mode": {"on": true}})") << QString();
}

void TestSettingsFiles::hostile_values() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const PasswordProtector protector = PasswordProtector::for_paths(paths());
    // The values under test are made of brackets and braces, so a message containing either has
    // quoted part of one.
    const auto shows_no_value = [](const QString& text) {
        return !text.contains(QLatin1Char('[')) && !text.contains(QLatin1Char('{'));
    };
    if (kind == QLatin1String("tunnel") || kind == QLatin1String("ftp")) {
        const QString name = kind == QLatin1String("tunnel") ? SettingsFile::proxy_file_name
                                                             : SettingsFile::ftp_file_name;
        write(name, bytes);
        QString message;
        const auto read = SettingsFile::read_target(file(name), protector, &message);
        // A refusal arrives in one of two ways. Nesting that is too deep gives no result and fills
        // message; a member of the wrong type gives a result that carries its own member_error.
        // From here on both are one text.
        if (read) message = read->member_error;
        QCOMPARE(message, error);
        QVERIFY2(shows_no_value(message), qPrintable(message));
        // The dialog reads the file the same way.
        ConnectionSettings defaults;
        const SettingsFile::DialogLoad load =
            SettingsFile::read_for_dialog(file(name), defaults, protector);
        QCOMPARE(load.error, error);
        if (kind == QLatin1String("tunnel")) {
            QString connect_error;
            // The connect path must refuse the file with the very words the dialog uses. It reads
            // the tunnel file only, so the FTP rows skip it.
            QVERIFY(!SettingsFile::read_tunnel(paths(), &connect_error));
            QCOMPARE(connect_error, error);
        }
    } else if (kind == QLatin1String("config")) {
        write(QStringLiteral("config.json"), bytes);
        const Config config = Config::load(paths());
        QCOMPARE(config.website_url, Config::defaults().website_url);
        // Compares the whole list: exactly one line for a file that was refused, and none when
        // only the member was ignored.
        QCOMPARE(m_console, error.isEmpty() ? QStringList() : QStringList{error});
    } else {
        write(ViewSettings::file_name, bytes);
        QVERIFY(!ViewSettings::read(paths()).terminal_mode);
        // The view setting falls back to off without a word, whether the file is too large, too
        // deep or of the wrong type.
        QVERIFY(m_console.isEmpty());
    }
}

// Supplies main() with the application object the dialogs need. The .moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestSettingsFiles)
#include "test_settings_files.moc"

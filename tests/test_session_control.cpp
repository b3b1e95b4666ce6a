/*
 * Starts one SSH server for the whole run and gives each test a fresh home folder, main window and
 * console capture. A test writes any jump host settings first, then calls connect_ssh, which
 * returns before the login is settled. It polls until the worker has a channel, sends commands and
 * reads the terminal text. Dialogs are recorded instead of answered by a user; that record is
 * shared state, so it is reset before and after each test.
 */
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTcpServer>
#include <QtTest>

#include "app/custom_text_edit.h"
#include "app/ssh_client.h"
#include "app/startup.h"
#include "common/clickable_label.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "common/password_protector.h"
#include "servers/server_manager.h"
#include "session/ssh_thread.h"
#include "settings/proxy_settings_dialog.h"
#include "settings/settings_file.h"
#include "support/shown_text.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
#include "terminal/terminal.h"

// The main window's session road against the SSH test server: connect, output,
// commands, errors and disconnect, directly and through the jump host.
class SessionControlTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name: initTestCase runs once before all tests, init and cleanup
    // run around every test function and, where there is a data table, around every row.
    void initTestCase();
    void init();
    void cleanup();

    void connect_send_and_see_output();
    void pasted_controls_reach_the_shell_as_text();
    void wrong_password_gives_box_and_disconnects();
    void through_the_jump_host();
    // A slot with the suffix _data fills the table for the slot of the same name without it. The
    // column names and types there must match the QFETCH lines in the test.
    void first_contact_line_data();
    void first_contact_line();
    void unreachable_jump_host_data();
    void unreachable_jump_host();
    void tunnel_disabled_connects_directly();
    void double_click_disconnects();
    void shell_exit_ends_session();
    void catalogue_command_sent_from_its_own_category_data();
    void catalogue_command_sent_from_its_own_category();
    void close_window_stops_worker();
    void stored_server_connects_from_the_manager();
    void transfer_buttons_work_while_connected();
    void tunnel_dialog_tests_the_jump_host_data();
    void tunnel_dialog_tests_the_jump_host();

private:
    ServerRecord server(const QString& password = SshFixture::kPassword) const;
    void write_proxy(bool enabled, const QString& host, const QString& port);
    void write_proxy_bytes(const QByteArray& bytes);
    // The check macros return only from the function they stand in. A failure inside one of these
    // helpers marks the test as failed, but the calling test still runs on.
    void expect_connected(const QString& name);
    void expect_disconnected();

    // Members are destroyed in reverse order, so the server, declared after its folder, goes
    // before the folder is removed.
    QTemporaryDir m_fixture_root;
    QScopedPointer<SshFixture> m_ssh;
    QScopedPointer<TestHome> m_home;
    QScopedPointer<SSHClient> m_window;
    QScopedPointer<ConsoleCapture> m_console;
};

void SessionControlTest::initTestCase() {
    Dialogs::set_test_mode(true);
    m_ssh.reset(new SshFixture(m_fixture_root.path()));
    // When initTestCase fails, Qt Test runs none of the test functions, so a server that did not
    // start is reported once with its own error instead of as a series of timeouts.
    QVERIFY2(m_ssh->started(), qPrintable(m_ssh->start_error()));
}

void SessionControlTest::init() {
    reset_database_registry();
    // The home and its configuration must exist before the window, which is built from this home's
    // paths.
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    m_window.reset(new SSHClient(m_home->paths()));
    Dialogs::reset();
    // Created after the window, so the capture holds what the test itself causes and not what
    // building the window prints.
    m_console.reset(new ConsoleCapture);
}

void SessionControlTest::cleanup() {
    // The window goes first: its database and settings lie in the home, so the home must outlive
    // it.
    m_window.reset();
    m_console.reset();
    m_home.reset();
    Dialogs::reset();
}

ServerRecord SessionControlTest::server(const QString& password) const {
    // The fields are given by position: name, address, user, port, password. The port comes from
    // the running fixture, so the record is valid only after initTestCase.
    return ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                        QString::fromLatin1(SshFixture::kUser), m_ssh->port(), password};
}

// Saves the settings with the fixture's own user and password, so they fit only a jump host that
// is an SshFixture. The protector is made from the same home paths that the window gets. Call it
// before connect_ssh.
void SessionControlTest::write_proxy(bool enabled, const QString& host, const QString& port) {
    QString error;
    const ConnectionSettings settings{enabled, host, port, SshFixture::kUser,
                                      SshFixture::kPassword};
    QVERIFY2(SettingsFile::save(m_home->paths(), SettingsFile::proxy_file_name, settings,
                                PasswordProtector::for_paths(m_home->paths()), &error),
             qPrintable(error));
}

void SessionControlTest::write_proxy_bytes(const QByteArray& bytes) {
    // QFile creates a file but not its folder, so without this the open would fail in a home that
    // has no settings folder yet.
    QDir().mkpath(m_home->paths().settings_dir());
    QFile file(m_home->paths().settings_file(SettingsFile::proxy_file_name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The bytes go to the file unchecked, which allows broken JSON. The file is flushed and closed
    // when it goes out of scope, before the caller connects.
    file.write(bytes);
}

// Checks the look of the window once it has taken on a session, not that the login worked: the
// wrong password test passes this check too. Before sending a command, wait for has_channel() as
// well.
void SessionControlTest::expect_connected(const QString& name) {
    QCOMPARE(m_window->connection_label->text(),
             QStringLiteral("当前连接: %1(双击断开)").arg(name));
    // isHidden() asks for the widget's own state. isVisible() would be false for every child of a
    // window that was never shown, as in tests that do not call show().
    QVERIFY(!m_window->connection_label->isHidden());
    QVERIFY(!m_window->upload_btn->isHidden());
    QVERIFY(!m_window->download_btn->isHidden());
    // "管理" stays at hand: another server opens beside this one.
    QVERIFY(!m_window->manage_label->isHidden());
}

void SessionControlTest::expect_disconnected() {
    // The thread pointer must be null again, not just point to a finished thread, because the
    // tests use it to tell whether a session exists.
    QVERIFY(!m_window->ssh_thread());
    QCOMPARE(m_window->connection_label->text(), QString());
    QVERIFY(m_window->connection_label->isHidden());
    QVERIFY(m_window->upload_btn->isHidden());
    QVERIFY(m_window->download_btn->isHidden());
    QVERIFY(!m_window->manage_label->isHidden());
}

void SessionControlTest::connect_send_and_see_output() {
    SSHClient& w = *m_window;
    w.connect_ssh(server());
    expect_connected(QStringLiteral("测试服务器"));
    // The pointer is tested first because it is null without a session; the channel appears only
    // once the worker has logged in.
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);

    // The shell has to do the sum. The terminal may echo the typed line, which holds
    // "sum=$((40+2))", but "sum=42" can only come from the command's output. The other tests use
    // arithmetic for the same reason.
    QTest::keyClicks(w.command_input, "echo sum=$((40+2))");
    QTest::keyClick(w.command_input, Qt::Key_Return);
    QCOMPARE(w.command_input->toPlainText(), QString());
    WAIT_VERIFY(w.terminal()->toPlainText().contains("sum=42"), 15000);
    QVERIFY(Dialogs::shown().isEmpty());
}

// The literal is split after \x03 because "b" is a hex digit: written together, \x03b would be
// read as one escape.
void SessionControlTest::pasted_controls_reach_the_shell_as_text() {
    SSHClient& w = *m_window;
    w.connect_ssh(server());
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    // Text pasted into the command box with an escape sequence and a Ctrl+C
    // in it: the shell gets the text alone (shown here byte by byte).
    w.command_input->setPlainText(
        QStringLiteral("printf 'a\x1b[201~\x03"
                       "b' | od -An -tx1"));
    w.send_command();
    // The bytes are a, [, 2, 0, 1, ~ and b. An escape that got through would show as 1b between 61
    // and 5b, and a Ctrl+C as 03 before 62 if it did not interrupt the line first.
    WAIT_VERIFY(w.terminal()->toPlainText().contains(" 61 5b 32 30 31 7e 62"), 15000);
    QVERIFY(Dialogs::shown().isEmpty());
}

void SessionControlTest::wrong_password_gives_box_and_disconnects() {
    SSHClient& w = *m_window;
    QString view_at_box = "<no box>";
    Dialogs::set_show_hook(
        [&](const Dialogs::Shown&) { view_at_box = w.terminal()->toPlainText(); });
    w.connect_ssh(server("wrong"));
    // This holds because the refusal comes later from the worker; the window already shows the
    // session while the login is under way.
    expect_connected(QStringLiteral("测试服务器"));
    WAIT_COMPARE(Dialogs::shown().size(), 1, 15000);
    QCOMPARE(Dialogs::shown().first().kind, Dialogs::Kind::Critical);
    QCOMPARE(Dialogs::shown().first().title, QStringLiteral("连接错误"));
    // Only the start is compared, since the rest of the message is the detail that follows "Access
    // denied".
    QVERIFY2(Dialogs::shown().first().text.startsWith(
                 QStringLiteral("密码错误或服务器拒绝了密码登录（Access denied")),
             qPrintable(Dialogs::shown().first().text));
    QCOMPARE(Dialogs::shown().first().buttons, QStringList{QStringLiteral("确定")});
    // No wait stands between the box and this check, so the window must already be back in the
    // disconnected state when the wait above returns.
    expect_disconnected();
    QCOMPARE(w.terminal()->toPlainText(), QString());
    QVERIFY(m_console->contains("断开连接操作完成"));
}

void SessionControlTest::through_the_jump_host() {
    SSHClient& w = *m_window;
    // The test server is its own jump host: it forwards to loopback.
    write_proxy(true, "127.0.0.1", QString::number(m_ssh->port()));
    w.connect_ssh(server());
    expect_connected(QStringLiteral("测试服务器"));
    WAIT_VERIFY(w.terminal()->toPlainText().contains("\n[代理] 已连接到代理服务器"), 15000);
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    w.command_input->setPlainText("echo via-$((6*7))");
    w.send_command();
    WAIT_VERIFY(w.terminal()->toPlainText().contains("via-42"), 15000);
    // The echoed result would look the same over a direct connection. The server's own record
    // shows that a forward to its port was requested and allowed.
    QVERIFY(m_ssh->records().contains(
        QStringLiteral("forward 127.0.0.1 %1 allowed").arg(m_ssh->port())));
}

void SessionControlTest::first_contact_line_data() {
    QTest::addColumn<bool>("via_jump");
    QTest::newRow("direct") << false;
    QTest::newRow("through the jump host") << true;
}

// The first connection to a server (and to the jump host) says in the view and
// on the console which key was recorded, as OpenSSH names it; the next
// connection says nothing of the kind.
void SessionControlTest::first_contact_line() {
    QFETCH(bool, via_jump);
    SSHClient& w = *m_window;
    // Declared before the fixture so that the folder is still there while the server shuts down.
    // The second server has a port of its own, which tells its line from the jump host's.
    QTemporaryDir target_root;
    SshFixture target(target_root.path());
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    // The shared test server is the jump host.
    if (via_jump) write_proxy(true, "127.0.0.1", QString::number(m_ssh->port()));
    const auto line = [](const SshFixture& fixture) {
        return QStringLiteral("[系统] 首次连接 127.0.0.1:%1，已记录主机密钥 %2")
            .arg(QString::number(fixture.port()), fixture.host_key_fingerprint());
    };
    // Without this check a missing fingerprint would show up later as a confusing mismatch of the
    // whole line.
    QVERIFY2(!target.host_key_fingerprint().isEmpty(), "ssh-keygen gave no fingerprint");
    QStringList expected{line(target)};
    // The jump host is contacted before the target behind it, so its line must come first; the
    // comparison below is sensitive to order.
    if (via_jump) expected.prepend(line(*m_ssh));

    const ServerRecord record{QStringLiteral("新服务器"), QStringLiteral("127.0.0.1"),
                              QString::fromLatin1(SshFixture::kUser), target.port(),
                              QString::fromLatin1(SshFixture::kPassword)};
    // Both rounds use the same record and the same home. Round 1 meets unknown keys, round 2 finds
    // them already recorded.
    for (int round = 1; round <= 2; ++round) {
        w.connect_ssh(record);
        WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
        w.command_input->setPlainText(QStringLiteral("echo round-%1").arg(round));
        w.send_command();
        WAIT_VERIFY(w.terminal()->toPlainText().contains(QStringLiteral("round-%1").arg(round)),
                    15000);
        const QString view = w.terminal()->toPlainText();
        // The capture runs over both rounds, so in round 2 the list must still equal the lines of
        // round 1: one for a direct connection, two through the jump host.
        const QStringList said = m_console->lines().filter(QStringLiteral("首次连接"));
        // Printed once, on the first connection only.
        QCOMPARE(said, expected);
        if (round == 1) {
            for (const QString& text : expected) QCOMPARE(view.count(text), 1);
        } else {
            // This also needs the view to start afresh for the second session; text left over from
            // round 1 would fail here.
            QVERIFY2(!view.contains(QStringLiteral("首次连接")), qPrintable(view));
        }
        QVERIFY(Dialogs::shown().isEmpty());
        // Ends the session so that the next round has to make a new connection and check the host
        // key again.
        w.disconnect_server();
    }
}

// An empty "file" stands for well-formed settings that point to a closed port; other rows are
// written to the settings file as they are. "proxy_line" is true only where the settings can be
// read, so that a connection to the jump host is really tried.
void SessionControlTest::unreachable_jump_host_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error_start");
    QTest::addColumn<bool>("proxy_line");
    QTest::newRow("closed port") << QByteArray() << QString() << true;
    QTest::newRow("not json") << QByteArray("{\"enabled\": tru") << QString() << false;
    // Valid JSON, but without the username and password members.
    QTest::newRow("missing member")
        << QByteArray("{\"enabled\": true, \"host\": \"127.0.0.1\", \"port\": \"22\"}") << QString()
        << false;
}

void SessionControlTest::unreachable_jump_host() {
    QFETCH(QByteArray, file);
    QFETCH(bool, proxy_line);
    SSHClient& w = *m_window;
    if (file.isEmpty()) {
        QTcpServer closed;  // a port that is free: nothing listens there once closed
        // Listening without a port number lets the system choose a free one, which avoids a fixed
        // port that might be in use.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        write_proxy(true, "127.0.0.1", QString::number(port));
    } else {
        write_proxy_bytes(file);
    }
    // The view has to be copied while the box is being shown: the disconnect that goes with the
    // failure empties it, as the last check of this test confirms.
    QString view_at_box;
    Dialogs::set_show_hook(
        [&](const Dialogs::Shown&) { view_at_box = w.terminal()->toPlainText(); });
    w.connect_ssh(server());
    // The jump host is reached by the worker: its failure arrives a moment later.
    WAIT_COMPARE(Dialogs::shown().size(), 1, 15000);
    QCOMPARE(Dialogs::shown().first().title, QStringLiteral("连接错误"));
    QVERIFY(!Dialogs::shown().first().text.isEmpty());
    if (proxy_line) {
        // The terminal line must carry the same reason as the box, word for word.
        QVERIFY2(view_at_box.contains("\n[代理] 代理连接失败: " + Dialogs::shown().first().text),
                 qPrintable(view_at_box));
    } else {
        // Settings that cannot be read fail before any jump host is tried, so no proxy status may
        // appear.
        QVERIFY(!view_at_box.contains("[代理]"));
    }
    expect_disconnected();
    QCOMPARE(w.terminal()->toPlainText(), QString());
}

void SessionControlTest::tunnel_disabled_connects_directly() {
    // All members are present but empty. With "enabled" false the empty host and port must not
    // count as an error, and the target is contacted directly.
    write_proxy_bytes(
        R"({"enabled": false, "host": "", "port": "", "username": "", "password": ""})");
    m_window->connect_ssh(server());
    WAIT_VERIFY(m_window->ssh_thread() && m_window->ssh_thread()->has_channel(), 15000);
    QVERIFY(!m_window->terminal()->toPlainText().contains("[代理]"));
    QVERIFY(Dialogs::shown().isEmpty());
}

void SessionControlTest::double_click_disconnects() {
    SSHClient& w = *m_window;
    w.show();
    w.connect_ssh(server());
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    // The window's own pointer is null after the disconnect, so the test keeps a QPointer, which
    // turns null when the worker object is deleted.
    QPointer<SSHThread> worker = w.ssh_thread();
    QTest::mouseDClick(w.connection_label, Qt::LeftButton);
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().kind, Dialogs::Kind::Information);
    QCOMPARE(Dialogs::shown().first().title, QStringLiteral("连接状态"));
    QCOMPARE(Dialogs::shown().first().text, QStringLiteral("正在断开服务器连接..."));
    // Checked without a wait: the window must be back in the disconnected state by the time the
    // double click has been handled.
    expect_disconnected();
    // The whole text is compared, so everything the shell had printed must be gone and only the
    // notice is left.
    QCOMPARE(w.terminal()->toPlainText(), QStringLiteral("\n[系统] 已断开服务器连接\n"));
    const QStringList lines = m_console->lines();
    const int start = lines.indexOf("断开连接双击事件触发");
    QVERIFY(start >= 0);
    // mid() without a length takes everything up to the end, so an extra or missing line fails as
    // well as a wrong order.
    QCOMPARE(lines.mid(start + 1),
             (QStringList{"执行断开连接操作", "SSH线程正在运行，正在终止...", "SSH线程已终止",
                          "SSH线程引用已清空", "断开连接操作完成"}));
    WAIT_VERIFY(!worker, 5000);  // the worker's thread ended and the object went
}

void SessionControlTest::shell_exit_ends_session() {
    SSHClient& w = *m_window;
    w.connect_ssh(server());
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    // The echo comes before exit so that there is some last output whose survival can be checked.
    w.command_input->setPlainText("echo bye-$((1+1)); exit");
    w.send_command();
    // The window says so and returns to the disconnected state by itself;
    // what the shell printed last stays readable.
    WAIT_VERIFY(!w.ssh_thread(), 15000);
    expect_disconnected();
    QVERIFY(m_console->contains("会话已结束"));
    QVERIFY2(w.terminal()->toPlainText().contains("bye-2"),
             qPrintable(w.terminal()->toPlainText()));
    // The notice must be the last text, after the shell's output. This differs from a double
    // click, where the earlier output is cleared.
    QVERIFY(w.terminal()->toPlainText().endsWith("\n[系统] 会话已结束\n"));
    QVERIFY(Dialogs::shown().isEmpty());
    // The command box no longer pretends to send.
    w.command_input->setPlainText("echo nobody");
    w.send_command();
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().text, QStringLiteral("请先连接到服务器"));
}

// Each row names the category to select, the command its tool tip must show, the output expected
// and the output of the other category, which must stay away.
void SessionControlTest::catalogue_command_sent_from_its_own_category_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("not_sent");
    QTest::newRow("first category") << 0 << "echo first-$((1+1))"
                                    << "first-2"
                                    << "second-4";
    QTest::newRow("second category, same command name") << 1 << "echo second-$((2+2))"
                                                        << "second-4"
                                                        << "first-2";
}

// Two categories hold a command of the same name: a double click sends the
// command of the category shown, once, the one its tool tip shows.
void SessionControlTest::catalogue_command_sent_from_its_own_category() {
    QFETCH(int, row);
    QFETCH(QString, command);
    QFETCH(QString, sent);
    QFETCH(QString, not_sent);
    SSHClient& w = *m_window;
    w.commands.insert("====一====", {{"show", "echo first-$((1+1))"}});
    w.commands.insert("====二====", {{"show", "echo second-$((2+2))"}});
    w.category_list->addItems({"====一====", "====二===="});
    w.category_list->setCurrentRow(row);
    // Selecting a category fills the command list with that category alone, so the single entry at
    // index 0 is the one under test although both are named "show".
    QCOMPARE(w.command_list->count(), 1);

    // Without a session the command must be refused with a box; the same call is repeated below
    // once connected.
    w.on_command_selected(w.command_list->item(0));
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().text, QStringLiteral("请先连接到服务器"));
    Dialogs::reset();

    w.connect_ssh(server());
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    // Fills the box so that the last check can show that a catalogue command neither uses nor
    // clears what the user was typing.
    w.command_input->setPlainText("typed text stays");
    QCOMPARE(shown_tooltip(w.command_list->item(0)->toolTip()), command);
    w.on_command_selected(w.command_list->item(0));
    WAIT_VERIFY(w.terminal()->toPlainText().contains(sent), 15000);
    // A second copy would come before the answer to a later command.
    w.ssh_thread()->send_command(QStringLiteral("echo after-$((3+3))"));
    WAIT_VERIFY(w.terminal()->toPlainText().contains("after-6"), 15000);
    // An echo of the command line holds "first-$((1+1))", not "first-2", so the count covers
    // outputs only and a command sent twice would give 2.
    QCOMPARE(w.terminal()->toPlainText().count(sent), 1);
    QVERIFY(!w.terminal()->toPlainText().contains(not_sent));
    QCOMPARE(w.command_input->toPlainText(), QStringLiteral("typed text stays"));
}

void SessionControlTest::close_window_stops_worker() {
    SSHClient& w = *m_window;
    w.connect_ssh(server());
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    QPointer<SSHThread> worker = w.ssh_thread();
    // What the close prints (the connect has said that it recorded the key).
    const int before = m_console->lines().size();
    QVERIFY(w.close());
    // Either outcome is fine: the object is deleted, or it still exists but its thread has ended.
    // Destroying a QThread that is still running would abort the program.
    QVERIFY(worker.isNull() || !worker->isRunning());
    QCOMPARE(m_console->lines().mid(before),
             (QStringList{"窗口关闭事件触发", "关闭窗口：SSH线程正在运行，正在停止...",
                          "所有线程已停止，窗口即将关闭"}));
}

void SessionControlTest::stored_server_connects_from_the_manager() {
    SSHClient& w = *m_window;
    const ServerRecord stored = server();
    QString error;
    // The database holds the protected form. The protector is made from the home's paths, so that
    // the manager, given the same paths, can recover the password.
    const auto password =
        PasswordProtector::for_paths(m_home->paths()).protect(stored.password, &error);
    QVERIFY(password);
    {
        // The inner scope destroys the Database object before the manager is created and reads the
        // stored servers.
        Database db(w.db_path());
        QVERIFY(db.exec(
            "INSERT INTO servers (name, ip, username, port, password) VALUES (?, ?, ?, ?, ?)",
            {stored.name, stored.ip, stored.username, stored.port, *password}));
    }
    // The manager does not connect by itself: it hands the chosen record to this callback, which
    // passes it to the window.
    ServerManager manager(
        m_home->paths(), [&w](const ServerRecord& record) { w.connect_ssh(record); }, &w);
    manager.show();
    auto* connect_label = manager.findChild<QLabel*>("connect_label");
    QVERIFY(connect_label);
    // The label acts on the press alone. Afterwards the manager must be hidden and the window must
    // carry the stored name.
    QTest::mousePress(connect_label, Qt::LeftButton);
    QVERIFY(!manager.isVisible());
    expect_connected(stored.name);
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    w.command_input->setPlainText("echo stored-$((3*3))");
    w.send_command();
    WAIT_VERIFY(w.terminal()->toPlainText().contains("stored-9"), 15000);
}

void SessionControlTest::transfer_buttons_work_while_connected() {
    SSHClient& w = *m_window;
    w.connect_ssh(server());
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    QTemporaryDir local;
    QFile file(local.filePath("notes.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("uploaded through the window\n");
    file.close();
    // The server maps its root onto fs_root(), so the remote /root is a real folder here and has
    // to exist before the upload.
    QDir().mkpath(m_ssh->fs_root() + "/root");
    // Provides the answer for the file dialog that the click opens.
    Dialogs::set_next_file_name(file.fileName());
    w.upload_btn->click();
    // There is no wait, so the click must return only after the transfer is done and its result
    // box has been recorded.
    QCOMPARE(Dialogs::shown().last().title, QStringLiteral("成功"));
    QCOMPARE(Dialogs::shown().last().text, QStringLiteral("文件已成功上传到 /root/notes.txt"));
    QFile remote(m_ssh->fs_root() + "/root/notes.txt");
    QVERIFY(remote.open(QIODevice::ReadOnly));
    QCOMPARE(remote.readAll(), QByteArray("uploaded through the window\n"));

    Dialogs::reset();
    // The download takes the remote folder /root/ip. It holds one file, hence the count of 1 in
    // the message, and it arrives as a folder "ip" inside the chosen local one.
    QDir().mkpath(m_ssh->fs_root() + "/root/ip");
    QFile::copy(remote.fileName(), m_ssh->fs_root() + "/root/ip/a.txt");
    Dialogs::set_next_file_name(local.path());
    w.download_btn->click();
    QCOMPARE(Dialogs::shown().last().text,
             QStringLiteral("成功下载了 1 个文件到 %1").arg(QDir(local.path()).filePath("ip")));
}

void SessionControlTest::tunnel_dialog_tests_the_jump_host_data() {
    QTest::addColumn<QString>("password");
    // The kind is stored as int so that the table needs no meta type for the enum.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text_start");
    QTest::newRow("success") << QString(SshFixture::kPassword) << int(Dialogs::Kind::Information)
                             << "代理服务器连接测试成功!";
    QTest::newRow("wrong password")
        << "wrong" << int(Dialogs::Kind::Critical)
        << "连接失败: 密码错误或服务器拒绝了密码登录（Access denied for 'password'";
}

void SessionControlTest::tunnel_dialog_tests_the_jump_host() {
    QFETCH(QString, password);
    QFETCH(int, kind);
    QFETCH(QString, text_start);
    // The dialog is filled in directly and nothing is written with write_proxy, so the test button
    // has to work from the fields as they stand.
    ProxySettingsDialog dialog(m_home->paths(), m_window.data());
    dialog.enable_checkbox->setChecked(true);
    dialog.host_input->setText("127.0.0.1");
    dialog.port_input->setText(QString::number(m_ssh->port()));
    dialog.username_input->setText(SshFixture::kUser);
    dialog.password_input->setText(password);
    dialog.test_btn->click();
    // One click must give exactly one box, already recorded when click() returns.
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(int(Dialogs::shown().first().kind), kind);
    QVERIFY2(Dialogs::shown().first().text.startsWith(text_start),
             qPrintable(Dialogs::shown().first().text));
    // The test's jump host is its own: the window shows none of its statuses.
    QVERIFY(!m_window->terminal()->toPlainText().contains("[代理]"));
}

// The tests use widgets, so they need the QApplication that QTEST_MAIN creates. The moc file is
// included because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(SessionControlTest)
#include "test_session_control.moc"

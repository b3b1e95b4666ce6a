#include <QCheckBox>
#include <QFile>
#include <QStackedWidget>
#include <QtTest>

#include "app/custom_text_edit.h"
#include "app/session_page.h"
#include "app/ssh_client.h"
#include "common/dialogs.h"
#include "common/server_database.h"
#include "session/ssh_thread.h"
#include "settings/view_settings.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

// Terminal mode in the main window against the SSH test server: the switch
// and its file, the terminal the shell gets, output through the emulator,
// keys to the shell, and a window-change when the view changes size.
class TerminalModeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void switch_is_remembered_owner_only();
    void session_gets_the_terminal_and_its_size();
    void output_keys_and_the_alternate_screen();
    void switch_during_a_session_waits_for_the_next();
    void output_is_masked_but_keeps_its_colours();
    void end_notice_follows_an_unfinished_sequence_data();
    void end_notice_follows_an_unfinished_sequence();
    void output_after_a_notice_starts_afresh();

private:
    ServerRecord server() const {
        return ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                            QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                            QString::fromLatin1(SshFixture::kPassword)};
    }
    // Connects in terminal mode and waits for the shell.
    void connect_terminal();
    // Runs a command through the command box.
    void run(const QString& command) {
        m_window->command_input->setPlainText(command);
        m_window->send_command();
    }
    QString shown() const {
        m_window->terminal_view()->flush();
        return m_window->terminal_view()->all_text();
    }

    QTemporaryDir m_fixture_root;
    QScopedPointer<SshFixture> m_ssh;
    QScopedPointer<TestHome> m_home;
    QScopedPointer<SSHClient> m_window;
};

void TerminalModeTest::initTestCase() {
    Dialogs::set_test_mode(true);
    m_ssh.reset(new SshFixture(m_fixture_root.path()));
    QVERIFY2(m_ssh->started(), qPrintable(m_ssh->start_error()));
}

void TerminalModeTest::init() {
    reset_database_registry();
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    m_window.reset(new SSHClient(m_home->paths()));
    m_window->resize(1000, 700);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.data()));
    Dialogs::reset();
}

void TerminalModeTest::cleanup() {
    m_window.reset();
    m_home.reset();
    Dialogs::reset();
}

void TerminalModeTest::connect_terminal() {
    m_window->set_terminal_mode(true);
    m_window->connect_ssh(server());
    WAIT_VERIFY(m_window->ssh_thread() && m_window->ssh_thread()->has_channel(), 15000);
    QVERIFY(m_window->showing_terminal_view());
}

void TerminalModeTest::switch_is_remembered_owner_only() {
    SSHClient& w = *m_window;
    QVERIFY(!w.terminal_mode());
    QCOMPARE(w.view_stack()->currentWidget(), static_cast<QWidget*>(w.terminal()));
    QCOMPARE(w.terminal_mode_checkbox->text(), QStringLiteral("终端模式"));
    // Clicked while disconnected: the view changes at once, and the choice is kept.
    w.terminal_mode_checkbox->click();
    QVERIFY(w.terminal_mode());
    QCOMPARE(w.view_stack()->currentWidget(), static_cast<QWidget*>(w.terminal_view()));
    QFile file(m_home->paths().settings_file(ViewSettings::file_name));
    QVERIFY(file.exists());
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
    SSHClient again(m_home->paths());
    QVERIFY(again.terminal_mode());
    QVERIFY(again.terminal_mode_checkbox->isChecked());
    QVERIFY(again.showing_terminal_view());
    w.terminal_mode_checkbox->click();
    QVERIFY(!ViewSettings::read(m_home->paths()).terminal_mode);
    QCOMPARE(w.view_stack()->currentWidget(), static_cast<QWidget*>(w.terminal()));
}

void TerminalModeTest::session_gets_the_terminal_and_its_size() {
    SSHClient& w = *m_window;
    connect_terminal();
    TerminalView* view = w.terminal_view();
    // The shell gets a terminal; once the window's rows have settled (the
    // connection row appears), the server knows the view's size.
    const auto last_size = [this] {
        QString size;
        for (const QString& record : m_ssh->records())
            if (record.startsWith(QLatin1String("pty xterm-256color ")) ||
                record.startsWith(QLatin1String("window-change ")))
                size = record.section(QLatin1Char(' '), -2);
        return size;
    };
    WAIT_VERIFY(!last_size().isEmpty(), 15000);
    WAIT_COMPARE(last_size(), QStringLiteral("%1 %2").arg(view->columns()).arg(view->screen_rows()),
                 15000);
    // A larger window sends its new size.
    const int cols = view->columns();
    w.resize(1200, 800);
    WAIT_VERIFY(view->columns() > cols, 5000);
    const QString change =
        QStringLiteral("window-change %1 %2").arg(view->columns()).arg(view->screen_rows());
    WAIT_VERIFY(m_ssh->records().contains(change), 15000);
    QVERIFY(Dialogs::shown().isEmpty());
}

void TerminalModeTest::output_keys_and_the_alternate_screen() {
    SSHClient& w = *m_window;
    connect_terminal();
    TerminalView* view = w.terminal_view();
    // Colours reach the emulator (no codes left in the text).
    run(QStringLiteral("printf 'plain \\033[1;32mgreen\\033[0m\\n'"));
    WAIT_VERIFY(shown().contains(QStringLiteral("plain green")), 15000);
    QVERIFY(!shown().contains(QStringLiteral("[1;32m")));

    // Keys typed in the view go to the shell as they are.
    view->setFocus();
    QTest::keyClicks(view, QStringLiteral("echo typed-$((6*7))"));
    QTest::keyClick(view, Qt::Key_Return);
    WAIT_VERIFY(shown().contains(QStringLiteral("typed-42")), 15000);

    // Enough lines to fill the scrollback a little, then a full-screen
    // program's output: the scrollback is the same afterwards.
    run(QStringLiteral("seq 1 200; echo seq-done"));
    WAIT_VERIFY(shown().contains(QStringLiteral("seq-done")), 15000);
    const int before = view->emulator()->scrollback_size();
    QVERIFY(before > 0);
    const QString last_kept = view->emulator()->scrollback_line(before - 1);
    run(
        QStringLiteral("printf '\\033[?1049h'; seq 1000 1300; printf 'inside\\033[?1049l'; "
                       "echo; echo alt-done"));
    WAIT_VERIFY(shown().contains(QStringLiteral("alt-done")), 15000);
    QVERIFY(!view->emulator()->alternate_screen());
    QVERIFY(!shown().contains(QStringLiteral("1300")));
    QVERIFY(!shown().contains(QStringLiteral("inside")));
    // Only what the main screen scrolled since: nothing from the other one.
    for (int i = 0; i < view->emulator()->scrollback_size(); ++i)
        QVERIFY(!view->emulator()->scrollback_line(i).startsWith(QStringLiteral("1")) ||
                view->emulator()->scrollback_line(i).toInt() <= 200);
    QVERIFY(view->emulator()->scrollback_size() >= before);
    QVERIFY(shown().contains(last_kept));
    QVERIFY(Dialogs::shown().isEmpty());
}

void TerminalModeTest::switch_during_a_session_waits_for_the_next() {
    SSHClient& w = *m_window;
    connect_terminal();
    w.terminal_mode_checkbox->click();
    QVERIFY(!w.terminal_mode());
    // The running session keeps its view.
    QVERIFY(w.showing_terminal_view());
    run(QStringLiteral("echo still-here"));
    WAIT_VERIFY(shown().contains(QStringLiteral("still-here")), 15000);
    w.disconnect_server();
    // The next connection gets the text view and libssh's default terminal.
    w.connect_ssh(server());
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    QVERIFY(!w.showing_terminal_view());
    QCOMPARE(w.view_stack()->currentWidget(), static_cast<QWidget*>(w.terminal()));
    run(QStringLiteral("printf 'a\\033[32mb\\n'"));
    WAIT_VERIFY(w.terminal()->toPlainText().contains(QStringLiteral("ab")), 15000);
}

void TerminalModeTest::output_is_masked_but_keeps_its_colours() {
    SSHClient& w = *m_window;
    w.set_terminal_mode(true);
    QVERIFY(w.showing_terminal_view());
    const QString address = QStringLiteral("https://127.0.0.1:9/korvel.cmds/commands.txt");
    const QString masked = w._replace_sensitive_url(address);
    QVERIFY(masked != address);
    w.handle_terminal_output(QStringLiteral("get %1 \x1b[32mok\x1b[0m\r\n").arg(address));
    TerminalView* view = w.terminal_view();
    view->flush();
    QCOMPARE(view->emulator()->line_text(0), QStringLiteral("get %1 ok").arg(masked));
    const int ok_column = view->emulator()->line_text(0).size() - 2;
    QCOMPARE(view->emulator()->cell(0, ok_column).attributes.foreground,
             TerminalAttributes::kIndexed | 2);
    QVERIFY(!view->all_text().contains(QStringLiteral("korvel.cmds")));
}

void TerminalModeTest::end_notice_follows_an_unfinished_sequence_data() {
    QTest::addColumn<bool>("terminal");
    QTest::newRow("text view") << false;
    QTest::newRow("terminal view") << true;
}

// A shell that leaves a title unfinished as it exits: the program's line
// saying so is shown on a line of its own, not taken as the title's text.
void TerminalModeTest::end_notice_follows_an_unfinished_sequence() {
    QFETCH(bool, terminal);
    SSHClient& w = *m_window;
    if (terminal) {
        connect_terminal();
    } else {
        w.connect_ssh(server());
        WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
        QVERIFY(!w.showing_terminal_view());
    }
    const auto text = [&] { return terminal ? shown() : w.terminal()->toPlainText(); };
    run(QStringLiteral("printf 'b''ye\\n\\033]2;'; exit"));
    const QString notice = QStringLiteral("[系统] 会话已结束");
    WAIT_VERIFY(text().contains(notice), 15000);
    const QStringList lines = text().split(QLatin1Char('\n'));
    QVERIFY2(lines.contains(notice), qPrintable(text()));
    QVERIFY2(lines.contains(QStringLiteral("bye")), qPrintable(text()));
}

// A notice ends the sequence the server left open in the text view too: the
// server's next output is text again, on the line after the notice.
void TerminalModeTest::output_after_a_notice_starts_afresh() {
    SSHClient& w = *m_window;
    QVERIFY(!w.showing_terminal_view());
    SessionPage* page = w.current_page();
    page->handle_terminal_output(QStringLiteral("bye\n\x1b]2;"));
    page->append_notice(QStringLiteral("\n[代理] 已连接到代理服务器"));
    page->handle_terminal_output(QStringLiteral("after\n"));
    w.terminal()->flush_output();
    const QStringList lines = w.terminal()->toPlainText().split(QLatin1Char('\n'));
    const int at = lines.indexOf(QStringLiteral("[代理] 已连接到代理服务器"));
    QVERIFY2(at > 0, qPrintable(w.terminal()->toPlainText()));
    QCOMPARE(lines.value(at + 1), QStringLiteral("after"));
}

QTEST_MAIN(TerminalModeTest)
#include "test_terminal_mode.moc"

/*
 * Drives a real SSHClient window against a test SSH server and reads back the log file that its
 * start action creates. One server serves the whole run, while each test gets a new home and
 * builds its own window on that home's paths. Dialogs is shared state: a test sets the next file
 * name before it triggers the action, then reads the boxes shown so far. Shell output arrives
 * asynchronously, so checks that depend on it poll with the WAIT macros.
 */
#include <sys/stat.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QtTest>
#include <cerrno>
#include <cstring>

#include "app/custom_text_edit.h"
#include "app/ssh_client.h"
#include "common/dialogs.h"
#include "common/server_database.h"
#include "session/ssh_thread.h"
#include "settings/view_settings.h"
#include "support/file_size_limit.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

namespace {
// A file that cannot be opened reads as empty text, so a poll on it simply tries again.
QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The menu's entries from the last separator on, with their states.
QStringList last_section(QMenu* menu) {
    QStringList entries;
    for (QAction* action : menu->actions()) {
        // Each separator drops what was gathered before it: A, separator, B, C leaves only B and
        // C. Without a separator every entry stays.
        if (action->isSeparator())
            entries.clear();
        else
            entries << QStringLiteral("%1 %2").arg(action->text(),
                                                   action->isEnabled() ? "on" : "off");
    }
    return entries;
}
}  // namespace

// "记录会话..." in the main window against the SSH test server: the log gets
// the session's output as plain, masked text and ends with the session.
class SessionLogWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void log_a_session_data();
    void log_a_session();
    void failed_write_stops_the_log_not_the_session();

private:
    // Members are destroyed in reverse order, so the server goes before the folder it was given.
    QTemporaryDir m_fixture_root;
    QScopedPointer<SshFixture> m_ssh;
    QScopedPointer<TestHome> m_home;
    QScopedPointer<SSHClient> m_window;
};

void SessionLogWindowTest::initTestCase() {
    Dialogs::set_test_mode(true);
    m_ssh.reset(new SshFixture(m_fixture_root.path()));
    // A failure here makes Qt Test skip the test functions, which all need the server.
    QVERIFY2(m_ssh->started(), qPrintable(m_ssh->start_error()));
}

void SessionLogWindowTest::init() {
    reset_database_registry();
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    Dialogs::reset();
}

void SessionLogWindowTest::cleanup() {
    // The window was built on the home's paths, so it goes first. This also runs after a failed
    // check has returned early from a test.
    m_window.reset();
    m_home.reset();
    Dialogs::reset();
}

void SessionLogWindowTest::log_a_session_data() {
    QTest::addColumn<bool>("terminal_mode");
    QTest::addColumn<bool>("time_stamps");
    QTest::newRow("text view") << false << false;
    QTest::newRow("terminal view, time stamps") << true << true;
}

void SessionLogWindowTest::log_a_session() {
    QFETCH(bool, terminal_mode);
    QFETCH(bool, time_stamps);
    ViewSettings settings;
    settings.terminal_mode = terminal_mode;
    settings.log_time_stamps = time_stamps;
    QString error;
    // Must be on disk before the window is built; the view mode checked below comes from it.
    QVERIFY2(settings.write(m_home->paths(), &error), qPrintable(error));
    m_window.reset(new SSHClient(m_home->paths()));
    SSHClient& w = *m_window;
    QCOMPARE(w.showing_terminal_view(), terminal_mode);
    // Builds a new menu on each call, so the states are those of that moment.
    const auto menu_entries = [&w, terminal_mode] {
        QScopedPointer<QMenu> menu(terminal_mode ? w.terminal_view()->create_context_menu()
                                                 : w.terminal()->create_context_menu());
        return last_section(menu.data());
    };
    QCOMPARE(menu_entries(), (QStringList{"记录会话... off", "停止记录 off"}));

    // The slash in the name is deliberate: the suggested file name below must have "_" in its
    // place.
    w.connect_ssh(ServerRecord{QStringLiteral("测试/服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    QCOMPARE(menu_entries(), (QStringList{"记录会话... on", "停止记录 off"}));

    const QString path = QDir(m_home->home()).filePath(QStringLiteral("记录.log"));
    Dialogs::set_next_file_name(path);
    w.start_log_action()->trigger();
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().kind, Dialogs::Kind::SaveFile);
    QCOMPARE(Dialogs::shown().first().title, QStringLiteral("记录会话"));
    // Suggested in the home folder, the server's name fit for a file name.
    QVERIFY2(QRegularExpression(QStringLiteral("^%1/会话-测试_服务器-\\d{8}-\\d{6}\\.log$")
                                    .arg(QRegularExpression::escape(QDir::homePath())))
                 .match(Dialogs::shown().first().text)
                 .hasMatch(),
             qPrintable(Dialogs::shown().first().text));
    QCOMPARE(menu_entries(), (QStringList{"记录会话... off", "停止记录 on"}));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    QCOMPARE(info.st_mode & 0777, 0600u);
    const QString notice = QStringLiteral("[系统] 开始记录会话：%1").arg(path);
    if (terminal_mode) {
        w.terminal_view()->flush();
        QVERIFY(w.terminal_view()->all_text().contains(notice));
    } else {
        QVERIFY(w.terminal()->toPlainText().contains(notice));
    }

    // Coloured output, with an address the window masks.
    const QString shown = QStringLiteral("green files.cmds/install.sh");
    const QString masked = w._replace_sensitive_url(shown);
    // Without a real difference here, the later checks for masked text would prove nothing.
    QVERIFY(masked != shown);
    // The shell puts install.sh in place of %s, so the full address is in the output but not in
    // the command as typed. The colour codes around "green" must not reach the log.
    w.command_input->setPlainText(
        QStringLiteral("printf '\\033[32mgreen\\033[0m files.cmds/%s\\n' install.sh"));
    w.send_command();
    const QString stamp = time_stamps
                              ? QStringLiteral("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ")
                              : QString();
    // Matches a whole line, so a leftover colour code or a missing stamp fails it. The masked text
    // is escaped because it may hold pattern characters.
    const QRegularExpression output_line(
        QStringLiteral("(^|\\n)%1%2\\n").arg(stamp, QRegularExpression::escape(masked)));
    WAIT_VERIFY2(output_line.match(read_text(path)).hasMatch(), qPrintable(read_text(path)), 15000);

    // The file is read right after this with no wait, so the closing line must be written by the
    // time the call returns.
    w.disconnect_server();
    const QString text = read_text(path);
    QVERIFY2(QRegularExpression(QStringLiteral("^%1\\[系统\\] 开始记录会话：%2\\n")
                                    .arg(stamp, QRegularExpression::escape(path)))
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    // The closing line carries its own time even when stamps are off; with stamps on it has both.
    QVERIFY2(QRegularExpression(
                 QStringLiteral(
                     "\\n%1\\[系统\\] 会话已结束 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\n$")
                     .arg(stamp))
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    QVERIFY(!text.contains(QLatin1Char('\x1b')));
    QVERIFY(!text.contains(QStringLiteral("files.cmds")));
    QCOMPARE(menu_entries(), (QStringList{"记录会话... off", "停止记录 off"}));
    // Still only the save dialog: ending the session showed no box.
    QCOMPARE(Dialogs::shown().size(), 1);
}

// A log that cannot be written (a full disk) stops with a box and a line in
// the view; the session goes on and a new log can start.
void SessionLogWindowTest::failed_write_stops_the_log_not_the_session() {
    m_window.reset(new SSHClient(m_home->paths()));
    SSHClient& w = *m_window;
    w.connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 15000);
    const QString path = QDir(m_home->home()).filePath(QStringLiteral("记录.log"));
    Dialogs::set_next_file_name(path);
    w.start_log_action()->trigger();
    QVERIFY(w.stop_log_action()->isEnabled());
    // EFBIG is the error for a write past the file size limit, which stands in for a full disk
    // here.
    const QString failure =
        QStringLiteral("记录已停止：%1").arg(QString::fromLocal8Bit(strerror(EFBIG)));
    {
        // Leaves room for 100 more bytes, and the command prints 500 zeros, so the log cannot take
        // the line. The wait for the second box stays inside the block, while the limit object
        // exists.
        const FileSizeLimit limit(static_cast<rlim_t>(QFileInfo(path).size() + 100));
        QVERIFY(limit.ok());
        w.command_input->setPlainText(QStringLiteral("printf '%0500d\\n' 0"));
        w.send_command();
        WAIT_COMPARE(Dialogs::shown().size(), 2, 15000);
    }
    QCOMPARE(Dialogs::shown().last().kind, Dialogs::Kind::Warning);
    QCOMPARE(Dialogs::shown().last().title, QStringLiteral("记录会话"));
    QCOMPARE(Dialogs::shown().last().text, failure);
    QVERIFY(w.terminal()->toPlainText().contains(QStringLiteral("[系统] ") + failure));
    QVERIFY(w.start_log_action()->isEnabled());
    QVERIFY(!w.stop_log_action()->isEnabled());

    // The command as typed does not contain "still-42", so finding that text proves the shell ran
    // it.
    w.command_input->setPlainText(QStringLiteral("echo still-$((6*7))"));
    w.send_command();
    WAIT_VERIFY(w.terminal()->toPlainText().contains(QStringLiteral("still-42")), 15000);
    QVERIFY(w.ssh_thread());
    // The stopped log must not pick up again once the limit's block has ended.
    QVERIFY(!read_text(path).contains(QStringLiteral("still-42")));
}

QTEST_MAIN(SessionLogWindowTest)
#include "test_session_log_window.moc"

#include <QtTest>

#include "app/custom_text_edit.h"
#include "app/ssh_client.h"
#include "common/dialogs.h"
#include "common/server_database.h"
#include "session/ssh_thread.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "terminal/terminal.h"

namespace {

// True when every surrogate in text is half of a pair.
bool _valid_utf16(const QString& text) {
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Output a server may send on purpose or by accident (broken encodings, every
// kind of escape sequence, markup, binary data, one endless line) reaches the
// window, which shows what it can and goes on working.
class HostileOutputTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void window_keeps_working_data();
    void window_keeps_working();

private:
    QTemporaryDir m_fixture_root;
    QScopedPointer<SshFixture> m_ssh;
    QScopedPointer<TestHome> m_home;
    QScopedPointer<SSHClient> m_window;
    QScopedPointer<ConsoleCapture> m_console;
};

void HostileOutputTest::initTestCase() {
    Dialogs::set_test_mode(true);
    SshFixture::Options options;
    options.lifetime_seconds = 280;
    m_ssh.reset(new SshFixture(m_fixture_root.path(), options));
    QVERIFY2(m_ssh->started(), qPrintable(m_ssh->start_error()));
}

void HostileOutputTest::init() {
    reset_database_registry();
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    m_window.reset(new SSHClient(m_home->paths()));
    Dialogs::reset();
    m_console.reset(new ConsoleCapture);
}

void HostileOutputTest::cleanup() {
    m_window.reset();
    m_console.reset();
    m_home.reset();
    Dialogs::reset();
}

void HostileOutputTest::window_keeps_working_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("shown");  // must appear in the view as it stands
    QTest::newRow("invalid_utf8")
        << R"(printf 'A\377\376B\300\200C\355\240\200D\364\220\200\200E\342\202\n')"
        << QString("ABCDE");
    QTest::newRow("markup_is_text")
        << R"(printf '<b>bold</b> &amp; <img src=x> <a href="y">z</a>\n')"
        << QString(R"(<b>bold</b> &amp; <img src=x> <a href="y">z</a>)");
    QTest::newRow("csi_sequences")
        << R"(printf '\033[1;31mred\033[0m \033[38;5;300mX\033[38;2;1;2;3mY\033[999999999999999mZ\033[2J\033[H\033[?1049h\033[K\033[;;;m\033[\n')"
        << QString("red");
    QTest::newRow("osc_dcs_and_charset")
        << R"(printf '\033]0;title\007T1 \033]8;;http://x\033\\L1\033]8;;\033\\ \033P1;2|abc\033\\ \033c\033(B\033\n')"
        << QString("T1");
    QTest::newRow("controls_and_c1")
        << R"(printf 'N\000U\bL\rL\a\f\v\302\233 31m\302\235Q\033\033\n')" << QString();
    QTest::newRow("random_bytes") << "head -c 300000 /dev/urandom" << QString();
    QTest::newRow("hundred_megabytes_on_one_line")
        << R"(head -c 100000000 /dev/zero | tr '\0' x; echo)" << QString(2000, QLatin1Char('x'));
}

void HostileOutputTest::window_keeps_working() {
    QFETCH(QString, command);
    QFETCH(QString, shown);
    SSHClient& w = *m_window;
    w.connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    QTRY_VERIFY_WITH_TIMEOUT(w.ssh_thread() && w.ssh_thread()->has_channel(), 60000);

    w.command_input->setPlainText(command);
    w.send_command();
    // The next command is answered: the session and the window still work.
    w.command_input->setPlainText(QStringLiteral("echo after-$((6*7))"));
    w.send_command();
    QTRY_VERIFY_WITH_TIMEOUT(w.terminal()->toPlainText().contains(QLatin1String("after-42")),
                             240000);

    const QString view = w.terminal()->toPlainText();
    if (!shown.isEmpty()) QVERIFY2(view.contains(shown), qPrintable(view.left(2000)));
    QVERIFY(_valid_utf16(view));
    QVERIFY(w.ssh_thread());
    for (const Dialogs::Shown& box : Dialogs::shown()) qWarning() << "box:" << box.text;
    QVERIFY(Dialogs::shown().isEmpty());
    // Typing still goes in after the output.
    QTest::keyClicks(w.terminal(), "ok");
    QVERIFY(w.terminal()->toPlainText().endsWith(QLatin1String("ok")));
}

QTEST_MAIN(HostileOutputTest)
#include "test_hostile_output.moc"

#include <QTextBlock>
#include <QtTest>

#include "app/custom_text_edit.h"
#include "app/ssh_client.h"
#include "common/dialogs.h"
#include "common/server_database.h"
#include "session/ssh_thread.h"
#include "support/seeded_bytes.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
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

// The text of the view's last few paragraphs: cheap to ask however much the
// view holds.
QString last_lines(const Terminal* view, int count) {
    QStringList lines;
    for (QTextBlock block = view->document()->lastBlock(); block.isValid() && count > 0;
         block = block.previous(), --count)
        lines.prepend(block.text());
    return lines.join(QLatin1Char('\n'));
}

// Binary output of 300 KB: the same bytes for a seed on every run.
constexpr int kBinarySize = 300000;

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
    // Long enough that a row which runs into its time-out leaves the rows
    // after it their server.
    options.lifetime_seconds = 1200;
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
    QTest::addColumn<QByteArray>("file");  // written as "binary" in the shell's folder first
    QTest::addColumn<QString>("shown");    // must appear in the view as it stands
    QTest::newRow("invalid_utf8")
        << R"(printf 'A\377\376B\300\200C\355\240\200D\364\220\200\200E\342\202\n')" << QByteArray()
        << QString("ABCDE");
    QTest::newRow("markup_is_text")
        << R"(printf '<b>bold</b> &amp; <img src=x> <a href="y">z</a>\n')" << QByteArray()
        << QString(R"(<b>bold</b> &amp; <img src=x> <a href="y">z</a>)");
    QTest::newRow("csi_sequences")
        << R"(printf '\033[1;31mred\033[0m \033[38;5;300mX\033[38;2;1;2;3mY\033[999999999999999mZ\033[2J\033[H\033[?1049h\033[K\033[;;;m\033[\n')"
        << QByteArray() << QString("red");
    QTest::newRow("osc_dcs_and_charset")
        << R"(printf '\033]0;title\007T1 \033]8;;http://x\033\\L1\033]8;;\033\\ \033P1;2|abc\033\\ \033c\033(B\033\n')"
        << QByteArray() << QString("T1");
    QTest::newRow("controls_and_c1")
        << R"(printf 'N\000U\bL\rL\a\f\v\302\233 31m\302\235Q\033\033\n')" << QByteArray()
        << QString();
    // Binary output followed by a line break: whatever string or sequence it
    // leaves open, the next line shows.
    const QString cat = QStringLiteral("cat binary; echo");
    // Streams that lost the next line before a line break ended strings.
    for (const quint64 seed : {4, 129, 210, 242, 385})
        QTest::newRow(qPrintable(QStringLiteral("binary_seed_%1").arg(seed)))
            << cat << seeded_bytes(seed, kBinarySize) << QString();
    // Streams that end inside each kind of string or sequence.
    const struct {
        const char* kind;
        QByteArray opener;
    } open_strings[] = {
        {"osc", "\x1b]0;never ended"},
        {"dcs", "\x1bP1;2|abc"},
        {"sos", "\x1bXsos"},
        {"pm", "\x1b^pm"},
        {"apc", "\x1b_apc"},
        {"c1_osc", QByteArray("\xc2\x9d") + "0;t"},
        {"c1_dcs", "\xc2\x90q#0;2"},
        {"csi", "\x1b[1;2"},
        {"escape", "\x1b"},
        {"cut_character", "\xe4\xb8"},
    };
    quint64 seed = 1;
    for (const auto& open : open_strings) {
        QTest::newRow(qPrintable(
            QStringLiteral("binary_seed_%1_ends_in_%2").arg(seed).arg(QLatin1String(open.kind))))
            << cat << seeded_bytes(seed, kBinarySize) + open.opener << QString();
        ++seed;
    }
    QTest::newRow("hundred_megabytes_on_one_line")
        << R"(head -c 100000000 /dev/zero | tr '\0' x; echo)" << QByteArray()
        << QString(2000, QLatin1Char('x'));
}

void HostileOutputTest::window_keeps_working() {
    QFETCH(QString, command);
    QFETCH(QByteArray, file);
    QFETCH(QString, shown);
    if (!file.isEmpty()) {
        QFile binary(m_fixture_root.filePath(QStringLiteral("home/binary")));
        QVERIFY(binary.open(QIODevice::WriteOnly));
        QCOMPARE(binary.write(file), qint64(file.size()));
    }
    SSHClient& w = *m_window;
    w.connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 60000);

    w.command_input->setPlainText(command);
    w.send_command();
    // The next command is answered: the session and the window still work.
    w.command_input->setPlainText(QStringLiteral("echo after-$((6*7))"));
    w.send_command();
    WAIT_VERIFY(last_lines(w.terminal(), 4).contains(QLatin1String("after-42")), 240000);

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

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include "app/ssh_client.h"
#include "app/startup.h"
#include "common/clickable_label.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "session/ssh_thread.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"

namespace {
// What a hostile server or file would like to see rendered as a link.
const QString hostile_link = QString::fromUtf8(
    "<a href=\"https://evil.example/login\">会话已过期，点此重新验证</a><b>!</b>");
}  // namespace

// Text from outside (a server's disconnect reason, an SFTP error naming a
// file, a server name) reaches boxes and labels as plain text, never as rich
// text with links.
class OutsideTextTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void real_box_shows_plain_text_data();
    void real_box_shows_plain_text();
    void disconnect_reason_is_text();
    void transfer_error_is_text();
    void connection_label_shows_name_as_text();
    void console_line_escapes_controls_data();
    void console_line_escapes_controls();

private:
    QTemporaryDir m_fixture_root;
    QScopedPointer<SshFixture> m_ssh;
    QScopedPointer<TestHome> m_home;
};

void OutsideTextTest::initTestCase() {
    SshFixture::Options options;
    options.lifetime_seconds = 280;
    m_ssh.reset(new SshFixture(m_fixture_root.path(), options));
    QVERIFY2(m_ssh->started(), qPrintable(m_ssh->start_error()));
}

void OutsideTextTest::init() {
    Dialogs::set_test_mode(true);
    Dialogs::reset();
    reset_database_registry();
    m_home.reset(new TestHome);
    write_test_config(*m_home);
}

void OutsideTextTest::cleanup() {
    for (QTimer* timer : qApp->findChildren<QTimer*>("box_timer", Qt::FindDirectChildrenOnly))
        delete timer;
    Dialogs::set_test_mode(true);
    Dialogs::reset();
    m_home.reset();
}

void OutsideTextTest::real_box_shows_plain_text_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("information") << int(Dialogs::Kind::Information);
    QTest::newRow("warning") << int(Dialogs::Kind::Warning);
    QTest::newRow("critical") << int(Dialogs::Kind::Critical);
    QTest::newRow("question") << int(Dialogs::Kind::Question);
    QTest::newRow("warning question") << -1;
}

// The box a user sees, not only what test mode records.
void OutsideTextTest::real_box_shows_plain_text() {
    QFETCH(int, kind);
    QString seen_text;
    int box_format = -1;
    int label_format = -1;
    auto* timer = new QTimer(qApp);
    timer->setObjectName("box_timer");
    timer->setInterval(10);
    connect(timer, &QTimer::timeout, [&, timer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        timer->stop();
        seen_text = box->text();
        box_format = box->textFormat();
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_label"))
            label_format = label->textFormat();
        box->done(0);
    });
    timer->start();
    Dialogs::set_test_mode(false);
    const QString title = QStringLiteral("连接错误");
    switch (kind) {
        case int(Dialogs::Kind::Information):
            Dialogs::information(nullptr, title, hostile_link);
            break;
        case int(Dialogs::Kind::Warning):
            Dialogs::warning(nullptr, title, hostile_link);
            break;
        case int(Dialogs::Kind::Critical):
            Dialogs::critical(nullptr, title, hostile_link);
            break;
        case int(Dialogs::Kind::Question):
            Dialogs::question(nullptr, title, hostile_link);
            break;
        default:
            Dialogs::warning_question(nullptr, title, hostile_link);
    }
    Dialogs::set_test_mode(true);
    QCOMPARE(seen_text, hostile_link);
    QCOMPARE(box_format, int(Qt::PlainText));
    QCOMPARE(label_format, int(Qt::PlainText));
}

void OutsideTextTest::disconnect_reason_is_text() {
    QTemporaryDir root;
    SshFixture::Options options;
    options.disconnect_reason = hostile_link;
    SshFixture hostile(root.path(), options);
    QVERIFY2(hostile.started(), qPrintable(hostile.start_error()));

    SSHClient w(m_home->paths());
    Dialogs::reset();
    w.connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), hostile.port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    WAIT_VERIFY(!Dialogs::shown().isEmpty(), 30000);
    const Dialogs::Shown box = Dialogs::shown().first();
    QCOMPARE(int(box.kind), int(Dialogs::Kind::Critical));
    QCOMPARE(box.title, QStringLiteral("连接错误"));
    QCOMPARE(box.format, Qt::PlainText);
    // Whatever part of the reason the session passes on arrives unchanged.
    if (box.text.contains(QLatin1String("evil.example")))
        QVERIFY2(box.text.contains(hostile_link), qPrintable(box.text));
    QVERIFY(hostile.records().contains(QStringLiteral("disconnect")));

    // The reason as the worker reports it, word for word.
    Dialogs::reset();
    w.handle_connection_error(QStringLiteral("Received SSH_MSG_DISCONNECT: 11:") + hostile_link);
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().text,
             QStringLiteral("Received SSH_MSG_DISCONNECT: 11:") + hostile_link);
    QCOMPARE(Dialogs::shown().first().format, Qt::PlainText);
}

void OutsideTextTest::transfer_error_is_text() {
    SSHClient w(m_home->paths());
    w.connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 30000);
    Dialogs::reset();
    // A file that is not there, with a name a link would like to have.
    QTemporaryDir dir;
    const QString name = QStringLiteral("<a href='https:evil'>点此</a><b>x</b>.txt");
    Dialogs::set_next_file_name(dir.filePath(name));
    w.upload_file();
    QCOMPARE(Dialogs::shown().size(), 2);
    const Dialogs::Shown box = Dialogs::shown().last();
    QCOMPARE(int(box.kind), int(Dialogs::Kind::Critical));
    QVERIFY2(box.text.startsWith(QStringLiteral("上传文件时发生错误：")), qPrintable(box.text));
    QCOMPARE(box.format, Qt::PlainText);
    // A name, where the error carries it, is shown as it is.
    if (box.text.contains(QLatin1String("点此")))
        QVERIFY2(box.text.contains(name), qPrintable(box.text));
}

void OutsideTextTest::connection_label_shows_name_as_text() {
    SSHClient w(m_home->paths());
    w.connect_ssh(ServerRecord{hostile_link, QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    auto* label = w.findChild<ClickableLabel*>("connection_label");
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), QStringLiteral("当前连接: %1(双击断开)").arg(hostile_link));
    QVERIFY(!label->openExternalLinks());
    w.disconnect_server();
}

void OutsideTextTest::console_line_escapes_controls_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");
    QTest::newRow("escape sequence in a file name")
        << QStringLiteral("下载失败: a\x1b]0;title\x07\x1b[2Jb.txt")
        << QStringLiteral("下载失败: a\\x1b]0;title\\x07\\x1b[2Jb.txt");
    QTest::newRow("line breaks stay on one line")
        << QStringLiteral("错误: x\r\nfake line") << QStringLiteral("错误: x\\x0d\\x0afake line");
    QTest::newRow("DEL and NUL") << QStringLiteral("a") + QChar(0x7f) + "b" + QChar(0) + "c"
                                 << QStringLiteral("a\\x7fb\\x00c");
    QTest::newRow("C1 control sequence introducer")
        << QStringLiteral("a") + QChar(0x9b) + "31mb" << QStringLiteral("a\\u009b31mb");
    QTest::newRow("tab, backslash and Chinese stay")
        << QStringLiteral("名称\t C:\\dir\\x1b") << QStringLiteral("名称\t C:\\dir\\x1b");
}

// What a server sends in a file name or an error text reaches the terminal the
// program was started from only as visible characters.
void OutsideTextTest::console_line_escapes_controls() {
    QFETCH(QString, message);
    QFETCH(QString, line);
    ConsoleCapture console;
    console_line(message);
    QCOMPARE(console.lines(), QStringList{line});
}

QTEST_MAIN(OutsideTextTest)
#include "test_outside_text.moc"

#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/ssh_client.h"
#include "common/dialogs.h"
#include "session/ssh_thread.h"
#include "support/gap_meter.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"

namespace {

// The window keeps turning (the target is well under 100 ms; the bound leaves
// room for a busy machine, a real freeze takes seconds).
constexpr qint64 kGapBoundMs = 1000;
// "取消" ends a transfer within this, whatever the server does.
constexpr qint64 kCancelBoundMs = 1000;
// A dead connection or a closed window ends it within this.
constexpr qint64 kStopBoundMs = 2000;

QByteArray _read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

void _write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QStringList _names(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The message boxes shown, without the file dialogs.
QList<Dialogs::Shown> _boxes() {
    QList<Dialogs::Shown> boxes;
    for (const Dialogs::Shown& shown : Dialogs::shown())
        if (shown.kind != Dialogs::Kind::OpenFile && shown.kind != Dialogs::Kind::Directory)
            boxes << shown;
    return boxes;
}

}  // namespace

// An SFTP server that freezes at each kind of request, met with each way the
// user (or the network) can end the transfer: the window keeps answering, the
// transfer ends in time with the program's own texts, and no file is lost.
class HostileTransfersTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void frozen_server_data();
    void frozen_server();
    void garbling_server_data();
    void garbling_server();
    void hostile_listing_data();
    void hostile_listing();

private:
    // A window in a new home, logged in to the fixture; null if that failed.
    std::unique_ptr<SSHClient> connected_window(const SshFixture& fixture, const QString& name);

    std::unique_ptr<TestHome> m_home;
};

void HostileTransfersTest::initTestCase() {
    Dialogs::set_test_mode(true);
}

void HostileTransfersTest::cleanup() {
    Dialogs::reset();
    m_home.reset();
}

std::unique_ptr<SSHClient> HostileTransfersTest::connected_window(const SshFixture& fixture,
                                                                  const QString& name) {
    m_home = std::make_unique<TestHome>();
    write_test_config(*m_home);
    auto window = std::make_unique<SSHClient>(m_home->paths());
    Dialogs::reset();
    window->connect_ssh(ServerRecord{name, QStringLiteral("127.0.0.1"),
                                     QString::fromLatin1(SshFixture::kUser), fixture.port(),
                                     QString::fromLatin1(SshFixture::kPassword)});
    QElapsedTimer clock;
    clock.start();
    while (!(window->ssh_thread() && window->ssh_thread()->has_channel()) &&
           clock.elapsed() < 20000)
        QTest::qWait(20);
    if (!(window->ssh_thread() && window->ssh_thread()->has_channel())) return nullptr;
    return window;
}

void HostileTransfersTest::frozen_server_data() {
    // upload: which button; phase: the request the server freezes at; action:
    // "cancel" ("取消" in the progress dialog), "kill" (the server's process
    // dies), "close" (the window is closed), "wait" (nobody acts: the reply
    // deadline ends it).
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("action");
    const QStringList actions{"cancel", "kill", "close"};
    for (const char* phase : {"opendir", "readdir", "open", "read", "close"})
        for (const QString& action : actions)
            QTest::newRow(qPrintable(QStringLiteral("download at %1/%2").arg(phase, action)))
                << false << phase << action;
    for (const char* phase : {"open", "write", "close"})
        for (const QString& action : actions)
            QTest::newRow(qPrintable(QStringLiteral("upload at %1/%2").arg(phase, action)))
                << true << phase << action;
    QTest::newRow("download at read/wait") << false << "read"
                                           << "wait";
    QTest::newRow("upload at write/wait") << true << "write"
                                          << "wait";
}

void HostileTransfersTest::frozen_server() {
    QFETCH(bool, upload);
    QFETCH(QString, phase);
    QFETCH(QString, action);

    QTemporaryDir server_root;
    QTemporaryDir local;
    SshFixture::Options options;
    options.sftp_freeze_at = phase;
    SshFixture fixture(server_root.path(), options);
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    // What must survive: the remote target of the upload, the local copy of
    // a file the download was about to replace.
    const QString remote_target = fixture.fs_root() + QStringLiteral("/root/up.bin");
    const QByteArray remote_old("remote old\n");
    _write(remote_target, remote_old);
    _write(fixture.fs_root() + QStringLiteral("/root/ip/a.txt"), "remote new\n");
    _write(fixture.fs_root() + QStringLiteral("/root/ip/b.txt"), "remote b\n");
    const QString local_ip = local.filePath(QStringLiteral("pick/ip"));
    const QByteArray local_old("local old\n");
    _write(local_ip + QStringLiteral("/a.txt"), local_old);
    const QString upload_source = local.filePath(QStringLiteral("up.bin"));
    _write(upload_source, QByteArray(4 * 1024 * 1024, 'u'));

    std::unique_ptr<SSHClient> window = connected_window(fixture, QStringLiteral("冻结的服务器"));
    QVERIFY(window);
    SSHClient& w = *window;
    ConsoleCapture console;

    // Acts once the server has frozen (and, for "取消", the dialog is up).
    QElapsedTimer since_action;
    bool acted = false;
    QTimer actor;
    QObject::connect(&actor, &QTimer::timeout, [&] {
        if (acted || !fixture.records().contains("freeze sftp " + phase)) return;
        if (action == "cancel") {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || dialog->objectName() != QLatin1String("progress_dialog"))
                return;
            auto* button = dialog->findChild<QPushButton*>(QStringLiteral("progress_cancel"));
            QVERIFY(button);
            button->click();
        } else if (action == "kill") {
            fixture.kill();
        } else if (action == "close") {
            w.close();
        }
        acted = true;
        since_action.start();
    });
    actor.start(20);

    Dialogs::set_next_file_name(upload ? upload_source : local.filePath(QStringLiteral("pick")));
    GapMeter meter;
    QTest::mouseClick(upload ? w.upload_btn : w.download_btn, Qt::LeftButton);
    const qint64 end_ms = acted ? since_action.elapsed() : -1;
    const qint64 gap_ms = meter.largest_ms();
    actor.stop();
    qInfo("largest event-loop gap %lld ms, ended %lld ms after the action", gap_ms, end_ms);

    QVERIFY(acted);
    QVERIFY2(gap_ms < kGapBoundMs, qPrintable(QString::number(gap_ms)));
    const qint64 bound = action == "cancel" ? kCancelBoundMs : action == "wait" ? 0 : kStopBoundMs;
    if (action == "wait") {
        // Ten seconds of silence while a reply is owed, counted from the freeze.
        QVERIFY2(end_ms > 8000 && end_ms < 13000, qPrintable(QString::number(end_ms)));
    } else {
        QVERIFY2(end_ms < bound, qPrintable(QString::number(end_ms)));
    }

    // The box of the transfer; a server that dies also ends the session, with
    // a box of its own that may come before or after it.
    QList<Dialogs::Shown> boxes;
    QList<Dialogs::Shown> session_boxes;
    for (const Dialogs::Shown& shown : Dialogs::shown()) {
        if (shown.kind == Dialogs::Kind::OpenFile || shown.kind == Dialogs::Kind::Directory)
            continue;
        (shown.title == QStringLiteral("连接错误") ? session_boxes : boxes) << shown;
    }
    QVERIFY(!boxes.isEmpty());
    QVERIFY(session_boxes.size() <= (action == "kill" ? 1 : 0));
    for (const Dialogs::Shown& shown : session_boxes)
        QVERIFY2(!shown.text.contains("超时"), qPrintable(shown.text));
    const Dialogs::Shown box = boxes.first();
    qInfo("box: %s", qPrintable(box.text));
    for (const QString& line : console.lines()) qInfo("console: %s", qPrintable(line));
    const QString reason = action == "close"  ? QStringLiteral("连接已关闭")
                           : action == "wait" ? QStringLiteral("服务器没有响应")
                                              : QString();
    if (action == "cancel") {
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(box.kind, Dialogs::Kind::Information);
        QCOMPARE(box.title, QStringLiteral("提示"));
        QCOMPARE(box.text, QStringLiteral("已取消，已完成 0 个文件"));
    } else if (upload) {
        QCOMPARE(box.kind, Dialogs::Kind::Critical);
        QCOMPARE(box.title, QStringLiteral("错误"));
        QVERIFY2(box.text.startsWith(QStringLiteral("上传文件时发生错误：")), qPrintable(box.text));
        if (!reason.isEmpty()) QVERIFY2(box.text.endsWith(reason), qPrintable(box.text));
    } else {
        QCOMPARE(box.kind, Dialogs::Kind::Warning);
        QCOMPARE(box.title, QStringLiteral("提示"));
        QCOMPARE(box.text, QStringLiteral("/root/ip目录为空或下载失败"));
        const QStringList lines = console.lines().filter(
            QRegularExpression(QStringLiteral("^(访问目录 /root/ip|下载文件 a.txt) 时出错: ")));
        QCOMPARE(lines.size(), 1);
        if (!reason.isEmpty()) QVERIFY2(lines.first().endsWith(reason), qPrintable(lines.first()));
    }
    if (upload && (action == "cancel" || action == "wait")) {
        // The server cannot remove the temporary file: said so.
        QVERIFY2(!console.lines()
                      .filter(QStringLiteral("服务器上可能留下了临时文件 /root/.up.bin.part-"))
                      .isEmpty(),
                 qPrintable(console.lines().join('\n')));
    }

    // No file lost, no partial file left here.
    QCOMPARE(_read(local_ip + QStringLiteral("/a.txt")), local_old);
    QCOMPARE(_names(local_ip), QStringList{"a.txt"});
    fixture.stop();
    QCOMPARE(_read(remote_target), remote_old);
    window.reset();
}

void HostileTransfersTest::garbling_server_data() {
    // mode: how the server answers the first open (see ssh_fixture.py);
    // expected: the end of the error shown; within: how long after the click
    // the transfer must have ended (a trickle: by the reply deadline, not
    // before).
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<qint64>("within");
    for (const bool upload : {false, true}) {
        const QString what = upload ? QStringLiteral("upload") : QStringLiteral("download");
        QTest::newRow(qPrintable(what + ", flood of unknown ids"))
            << upload << "unknown-id" << QStringLiteral("SFTP回复的编号 2130706432 不对应任何请求")
            << qint64(2000);
        QTest::newRow(qPrintable(what + ", 4 GiB packet"))
            << upload << "huge-length" << QStringLiteral("SFTP回复格式错误：长度 4294967295")
            << qint64(2000);
        QTest::newRow(qPrintable(what + ", reply trickling in"))
            << upload << "trickle" << QStringLiteral("服务器没有响应") << qint64(13000);
    }
}

void HostileTransfersTest::garbling_server() {
    QFETCH(bool, upload);
    QFETCH(QString, mode);
    QFETCH(QString, expected);
    QFETCH(qint64, within);

    QTemporaryDir server_root;
    QTemporaryDir local;
    SshFixture::Options options;
    options.sftp_garble = mode;
    SshFixture fixture(server_root.path(), options);
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    const QString remote_target = fixture.fs_root() + QStringLiteral("/root/up.bin");
    _write(remote_target, "remote old\n");
    _write(fixture.fs_root() + QStringLiteral("/root/ip/a.txt"), "remote new\n");
    const QString upload_source = local.filePath(QStringLiteral("up.bin"));
    _write(upload_source, QByteArray(1024 * 1024, 'u'));

    std::unique_ptr<SSHClient> window = connected_window(fixture, QStringLiteral("恶意服务器"));
    QVERIFY(window);
    SSHClient& w = *window;
    ConsoleCapture console;

    Dialogs::set_next_file_name(upload ? upload_source : local.path());
    GapMeter meter;
    QElapsedTimer since_click;
    since_click.start();
    QTest::mouseClick(upload ? w.upload_btn : w.download_btn, Qt::LeftButton);
    const qint64 end_ms = since_click.elapsed();
    const qint64 gap_ms = meter.largest_ms();
    QVERIFY(fixture.records().contains("garble sftp " + mode));
    qInfo("largest event-loop gap %lld ms, ended %lld ms after the click", gap_ms, end_ms);
    QVERIFY2(gap_ms < kGapBoundMs, qPrintable(QString::number(gap_ms)));
    QVERIFY2(end_ms < within, qPrintable(QString::number(end_ms)));
    if (mode == "trickle") QVERIFY2(end_ms > 9000, qPrintable(QString::number(end_ms)));

    const QList<Dialogs::Shown> boxes = _boxes();
    QCOMPARE(boxes.size(), 1);
    if (upload) {
        QCOMPARE(boxes[0].text, QStringLiteral("上传文件时发生错误：") + expected);
    } else {
        QCOMPARE(boxes[0].text, QStringLiteral("/root/ip目录为空或下载失败"));
        QVERIFY2(console.contains(QStringLiteral("下载文件 a.txt 时出错: ") + expected),
                 qPrintable(console.lines().join('\n')));
        QCOMPARE(_names(local.filePath(QStringLiteral("ip"))), QStringList());
    }
    fixture.stop();
    QCOMPARE(_read(remote_target), QByteArray("remote old\n"));
    window.reset();
}

void HostileTransfersTest::hostile_listing_data() {
    // listing: made-up entries (listing.json); zero_link: /root/ip/zero is a
    // link to /dev/zero; empty_pages: every READDIR gets a page of no names;
    // box: the text shown ("%1": the local ip folder); console_line: a line that
    // must be printed; within: how long the download may take after the
    // click, the server's own pace included.
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<bool>("zero_link");
    QTest::addColumn<bool>("empty_pages");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("console_line");
    QTest::addColumn<qint64>("within");
    const QString none = QStringLiteral("/root/ip目录为空或下载失败");
    QTest::newRow("dot-dot folders with a NUL")
        << QByteArray(R"({"/root/ip": [{"hex": "2e2e00", "type": "dir"},
                                      {"hex": "2e2e00", "type": "dir", "repeat": 5}]})")
        << false << false << none
        << QStringLiteral("访问目录 /root/ip 时出错: SFTP回复格式错误：文件名中含有空字符")
        << qint64(5000);
    QTest::newRow("link to /dev/zero")
        << QByteArray("{}") << true << false << QStringLiteral("成功下载了 1 个文件到 %1")
        << QStringLiteral("已跳过 1 个不是普通文件的项目: zero") << qint64(5000);
    QTest::newRow("folders without end")
        << QByteArray(R"({"endless": "deep", "/root/ip": [{"name": "deep", "type": "dir"}]})")
        << false << false << QStringLiteral("下载已中止：目录层级超过 64 层\n已下载 1 个文件到 %1")
        << QStringLiteral("下载 /root/ip 已中止: 目录层级超过 64 层") << qint64(20000);
    QTest::newRow("wide folders without end")
        << QByteArray(R"({"endless": "w", "width": 40000,
                          "/root/ip": [{"name": "w", "type": "dir"}]})")
        << false << false
        << QStringLiteral("下载已中止：待处理的名称超过 200000 个或 64 MiB\n已下载 1 个文件到 %1")
        << QStringLiteral("下载 /root/ip 已中止: 待处理的名称超过 200000 个或 64 MiB")
        << qint64(60000);
    QTest::newRow("pages of no names")
        << QByteArray("{}") << false << true << none << QString() << qint64(5000);
}

void HostileTransfersTest::hostile_listing() {
    QFETCH(QByteArray, listing);
    QFETCH(bool, zero_link);
    QFETCH(bool, empty_pages);
    QFETCH(QString, box);
    QFETCH(QString, console_line);
    QFETCH(qint64, within);

    QTemporaryDir server_root;
    QTemporaryDir local;
    SshFixture::Options options;
    options.sftp_empty_pages = empty_pages;
    SshFixture fixture(server_root.path(), options);
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    _write(fixture.root() + QStringLiteral("/listing.json"), listing);
    _write(fixture.fs_root() + QStringLiteral("/root/ip/a.txt"), "a");
    if (zero_link)
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"),
                            fixture.fs_root() + QStringLiteral("/root/ip/zero")));
    // The chosen folder sits two levels down: a climb out of it would land
    // in its parents.
    const QString pick = local.filePath(QStringLiteral("one/two/pick"));
    QDir().mkpath(pick);
    _write(local.filePath(QStringLiteral("one/keep.txt")), "keep");

    std::unique_ptr<SSHClient> window = connected_window(fixture, QStringLiteral("恶意服务器"));
    QVERIFY(window);
    SSHClient& w = *window;
    ConsoleCapture console;

    Dialogs::set_next_file_name(pick);
    GapMeter meter;
    QElapsedTimer since_click;
    since_click.start();
    QTest::mouseClick(w.download_btn, Qt::LeftButton);
    const qint64 end_ms = since_click.elapsed();
    const qint64 gap_ms = meter.largest_ms();
    qInfo("largest event-loop gap %lld ms, ended %lld ms after the click", gap_ms, end_ms);
    QVERIFY2(gap_ms < kGapBoundMs, qPrintable(QString::number(gap_ms)));
    QVERIFY2(end_ms < within, qPrintable(QString::number(end_ms)));
    if (empty_pages) QVERIFY(fixture.records().contains(QStringLiteral("sftp empty pages")));

    const QList<Dialogs::Shown> boxes = _boxes();
    QCOMPARE(boxes.size(), 1);
    const QString ip = QDir::toNativeSeparators(pick + QStringLiteral("/ip"));
    QCOMPARE(boxes[0].text, box.contains(QLatin1String("%1")) ? box.arg(ip) : box);
    if (!console_line.isEmpty())
        QVERIFY2(console.contains(console_line), qPrintable(console.lines().join('\n')));

    // Nothing changed outside the chosen folder.
    QCOMPARE(_names(local.path()), QStringList{"one"});
    QCOMPARE(_names(local.filePath(QStringLiteral("one"))), (QStringList{"keep.txt", "two"}));
    QCOMPARE(_names(local.filePath(QStringLiteral("one/two"))), QStringList{"pick"});
    QCOMPARE(_names(pick), QStringList{"ip"});
    fixture.stop();
    window.reset();
}

QTEST_MAIN(HostileTransfersTest)
#include "test_hostile_transfers.moc"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <thread>

#include "app/custom_text_edit.h"
#include "app/ssh_client.h"
#include "common/background_task.h"
#include "common/clickable_label.h"
#include "common/dialogs.h"
#include "common/password_protector.h"
#include "session/ssh_thread.h"
#include "session/tcp_connect.h"
#include "settings/proxy_settings_dialog.h"
#include "settings/settings_file.h"
#include "support/fake_agent.h"
#include "support/gap_meter.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
#include "terminal/terminal.h"

namespace {

// A server that freezes, or a name look-up that never ends, must not hold the
// window up: the event loop keeps turning (the target is well under 100 ms;
// the bound here leaves room for a busy machine, a real freeze takes seconds).
constexpr qint64 kGapBoundMs = 1000;
// A stop ends the worker well within the window's 3 s wait.
constexpr qint64 kStopBoundMs = 2000;

// A resolver that hangs until released (or 60 s).
struct HangingResolver {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};

}  // namespace

// Every phase of a connection in which a silent server (or jump host, or name
// server) can leave the program waiting, against every way the user can act
// meanwhile: the window keeps answering, a stop ends the worker in time, and
// the texts shown are the program's own.
class HostilePhasesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void window_never_waits_data();
    void window_never_waits();
    void jump_host_silent_data();
    void jump_host_silent();
    void target_unreachable_behind_jump();
    void silent_target_times_out_data();
    void silent_target_times_out();
    void hang_up_reported_at_once_data();
    void hang_up_reported_at_once();
    void silent_link_on_idle_session();
    void idle_session_stays_up();
    void tunnel_dialog_test_can_be_cancelled_data();
    void tunnel_dialog_test_can_be_cancelled();
    void agent_waiting_for_confirmation_data();
    void agent_waiting_for_confirmation();

private:
    void write_proxy(int port);
    // A window with a test home; the caller connects it.
    std::unique_ptr<SSHClient> make_window();
    // A window with a fresh home connected to target, its shell open.
    std::unique_ptr<SSHClient> connected_window(const SshFixture& target, const QString& name);
    // Stops the session by the label or by closing the window and checks the
    // time it took, the event-loop gap and that no error was shown.
    void stop_and_check(SSHClient& w, const QString& action, GapMeter& meter);

    QScopedPointer<TestHome> m_home;
    std::shared_ptr<HangingResolver> m_resolver;
    QByteArray m_agent_socket;
};

void HostilePhasesTest::initTestCase() {
    Dialogs::set_test_mode(true);
    m_agent_socket = qgetenv("SSH_AUTH_SOCK");
}

void HostilePhasesTest::cleanup() {
    qputenv("SSH_AUTH_SOCK", m_agent_socket);
    SSHThread::set_keepalive_timing(30000, 90000);
    if (m_resolver) m_resolver->release.store(true);
    m_resolver.reset();
    TcpConnect::set_resolver({});
    Dialogs::reset();
    m_home.reset();
}

void HostilePhasesTest::write_proxy(int port) {
    QString error;
    const ConnectionSettings settings{true, QStringLiteral("127.0.0.1"), QString::number(port),
                                      SshFixture::kUser, SshFixture::kPassword};
    QVERIFY2(SettingsFile::save(m_home->paths(), SettingsFile::proxy_file_name, settings,
                                PasswordProtector::for_paths(m_home->paths()), &error),
             qPrintable(error));
}

void HostilePhasesTest::window_never_waits_data() {
    // phase: where the server stops answering ("resolve": the name look-up
    // hangs; "banner": TCP accepted, not a byte sent; "session": after the
    // shell opened). frozen: "target" or "jump" (the jump host freezes).
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("via_jump");
    QTest::addColumn<QString>("frozen");
    QTest::addColumn<QString>("action");

    const QStringList all = {"resolve", "banner", "kex", "auth", "password", "shell", "session"};
    for (const QString& phase : all) {
        for (const char* action : {"label", "close"})
            QTest::newRow(qPrintable(phase + "/" + action)) << phase << false << "target" << action;
    }
    for (const char* phase : {"kex", "password", "session"}) {
        for (const char* action : {"upload", "download"})
            QTest::newRow(qPrintable(QString("%1/%2").arg(phase, action)))
                << phase << false << "target" << action;
    }
    for (const char* phase : {"kex", "password", "shell", "session"})
        QTest::newRow(qPrintable(QString("jump, target frozen at %1/label").arg(phase)))
            << phase << true << "target"
            << "label";
    for (const char* action : {"label", "close", "download"})
        QTest::newRow(qPrintable(QString("jump host frozen mid-session/%1").arg(action)))
            << "session" << true << "jump" << action;
    QTest::newRow("jump host frozen during login/close") << "auth" << true << "jump"
                                                         << "close";
}

void HostilePhasesTest::window_never_waits() {
    QFETCH(QString, phase);
    QFETCH(bool, via_jump);
    QFETCH(QString, frozen);
    QFETCH(QString, action);

    QTemporaryDir target_root;
    QTemporaryDir jump_root;
    SshFixture::Options options;
    if (phase == "banner") options.silent = true;
    if (QStringList{"kex", "auth", "password", "shell"}.contains(phase) && frozen == "target")
        options.freeze_at = phase;
    if (frozen == "jump" && phase == "auth") options.freeze_at = phase;
    SshFixture target(target_root.path(), options);
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    QScopedPointer<SshFixture> jump;
    if (via_jump) {
        jump.reset(new SshFixture(jump_root.path()));
        QVERIFY2(jump->started(), qPrintable(jump->start_error()));
    }

    m_home.reset(new TestHome);
    write_test_config(*m_home);
    if (via_jump) write_proxy(jump->port());
    QString host = QStringLiteral("127.0.0.1");
    if (phase == "resolve") {
        host = QStringLiteral("slow-name.invalid");
        m_resolver = std::make_shared<HangingResolver>();
        TcpConnect::set_resolver(
            [r = m_resolver](const char*, const char*, const addrinfo*, addrinfo**) {
                r->entered.store(true);
                for (int i = 0; i < 3000 && !r->release.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return EAI_AGAIN;
            });
    }
    auto window = std::make_unique<SSHClient>(m_home->paths());
    SSHClient& w = *window;
    Dialogs::reset();

    const ServerRecord server{QStringLiteral("冻结的服务器"), host,
                              QString::fromLatin1(SshFixture::kUser), target.port(),
                              QString::fromLatin1(SshFixture::kPassword)};
    w.connect_ssh(server);
    QVERIFY(w.ssh_thread());
    GapMeter meter;

    // Wait until the server has really reached the phase.
    if (phase == "resolve") {
        WAIT_VERIFY(m_resolver->entered.load(), 20000);
    } else if (phase == "banner") {
        WAIT_VERIFY(target.records().contains("accepted"), 20000);
    } else if (phase == "session") {
        WAIT_VERIFY(w.ssh_thread() && w.ssh_thread()->has_channel(), 20000);
        (frozen == "jump" ? jump->freeze() : target.freeze());
    } else {
        WAIT_VERIFY(target.records().contains("freeze " + phase), 20000);
        if (frozen == "jump") jump->freeze();
    }
    QVERIFY(w.ssh_thread());
    QVERIFY(Dialogs::shown().isEmpty());

    const bool logged_in = phase == "session" || phase == "shell";
    if (action == "upload" || action == "download") {
        QTemporaryDir local;
        QFile file(local.filePath("up.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("payload\n");
        file.close();
        Dialogs::set_next_file_name(action == "upload" ? file.fileName() : local.path());
        QTest::mouseClick(action == "upload" ? w.upload_btn : w.download_btn, Qt::LeftButton);
        QList<Dialogs::Shown> boxes;
        for (const Dialogs::Shown& shown : Dialogs::shown())
            if (shown.kind != Dialogs::Kind::OpenFile && shown.kind != Dialogs::Kind::Directory)
                boxes << shown;
        QCOMPARE(boxes.size(), 1);
        const Dialogs::Shown box = boxes.first();
        qInfo("%s", qPrintable(box.text));
        QCOMPARE(box.kind, Dialogs::Kind::Critical);
        QCOMPARE(box.title, QStringLiteral("错误"));
        const QString prefix = action == "upload" ? QStringLiteral("上传文件时发生错误：")
                                                  : QStringLiteral("下载时发生错误：");
        QVERIFY2(box.text.startsWith(prefix), qPrintable(box.text));
        if (!logged_in) {
            QCOMPARE(box.text, prefix + QStringLiteral("尚未登录到服务器，请等待连接完成后再试"));
        } else {
            // A library's words would say "Out of memory" here.
            QVERIFY2(!box.text.contains("memory"), qPrintable(box.text));
        }
        Dialogs::reset();
    }

    QPointer<SSHThread> worker = w.ssh_thread();
    QElapsedTimer stopping;
    stopping.start();
    if (action == "close") {
        QVERIFY(w.close());
    } else {
        QTest::mouseDClick(w.connection_label, Qt::LeftButton);
        QCOMPARE(Dialogs::shown().size(), 1);
        QCOMPARE(Dialogs::shown().first().title, QStringLiteral("连接状态"));
        QVERIFY(!w.ssh_thread());
    }
    WAIT_VERIFY(worker.isNull() || worker->isFinished(), 10000);
    const qint64 stop_ms = stopping.elapsed();
    const qint64 gap_ms = meter.largest_ms();
    qInfo("largest event-loop gap %lld ms, stop %lld ms", gap_ms, stop_ms);
    QVERIFY2(stop_ms < kStopBoundMs, qPrintable(QString::number(stop_ms)));
    QVERIFY2(gap_ms < kGapBoundMs, qPrintable(QString::number(gap_ms)));
    // A stop the user asked for is not an error.
    for (const Dialogs::Shown& shown : Dialogs::shown())
        QVERIFY2(shown.title != QStringLiteral("连接错误"), qPrintable(shown.text));
    window.reset();
}

std::unique_ptr<SSHClient> HostilePhasesTest::make_window() {
    if (!m_home) {
        m_home.reset(new TestHome);
        write_test_config(*m_home);
    }
    auto window = std::make_unique<SSHClient>(m_home->paths());
    Dialogs::reset();
    return window;
}

void HostilePhasesTest::stop_and_check(SSHClient& w, const QString& action, GapMeter& meter) {
    QPointer<SSHThread> worker = w.ssh_thread();
    QElapsedTimer stopping;
    stopping.start();
    if (action == "close") {
        QVERIFY(w.close());
    } else {
        QTest::mouseDClick(w.connection_label, Qt::LeftButton);
        QVERIFY(!w.ssh_thread());
    }
    WAIT_VERIFY(worker.isNull() || worker->isFinished(), 10000);
    const qint64 stop_ms = stopping.elapsed();
    const qint64 gap_ms = meter.largest_ms();
    qInfo("largest event-loop gap %lld ms, stop %lld ms", gap_ms, stop_ms);
    QVERIFY2(stop_ms < kStopBoundMs, qPrintable(QString::number(stop_ms)));
    QVERIFY2(gap_ms < kGapBoundMs, qPrintable(QString::number(gap_ms)));
    for (const Dialogs::Shown& shown : Dialogs::shown())
        QVERIFY2(shown.title != QStringLiteral("连接错误"), qPrintable(shown.text));
}

void HostilePhasesTest::jump_host_silent_data() {
    // phase: where the jump host stops answering ("banner": TCP accepted, not
    // a byte sent; "forward": logged in, the forwarding channel asked for).
    // action: "label" or "close" stop it; "wait" lets the step's time limit end it.
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("action");
    for (const char* phase : {"banner", "kex", "auth", "password", "forward"})
        for (const char* action : {"label", "close"})
            QTest::newRow(qPrintable(QString("%1/%2").arg(phase, action))) << phase << action;
    QTest::newRow("banner/wait") << "banner"
                                 << "wait";
    QTest::newRow("forward/wait") << "forward"
                                  << "wait";
}

void HostilePhasesTest::jump_host_silent() {
    QFETCH(QString, phase);
    QFETCH(QString, action);

    QTemporaryDir target_root;
    QTemporaryDir jump_root;
    SshFixture target(target_root.path());
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    SshFixture::Options options;
    if (phase == "banner")
        options.silent = true;
    else
        options.freeze_at = phase;
    SshFixture jump(jump_root.path(), options);
    QVERIFY2(jump.started(), qPrintable(jump.start_error()));

    m_home.reset(new TestHome);
    write_test_config(*m_home);
    write_proxy(jump.port());
    auto window = make_window();
    SSHClient& w = *window;
    const ServerRecord server{QStringLiteral("跳板后的服务器"), QStringLiteral("127.0.0.1"),
                              QString::fromLatin1(SshFixture::kUser), target.port(),
                              QString::fromLatin1(SshFixture::kPassword)};
    GapMeter meter;
    w.connect_ssh(server);
    QVERIFY(w.ssh_thread());
    WAIT_VERIFY(
        jump.records().contains(phase == "banner" ? QString("accepted") : "freeze " + phase),
        20000);
    QVERIFY(Dialogs::shown().isEmpty());

    if (action == "wait") {
        // Each step is bounded: the worker gives up and says so.
        WAIT_COMPARE(Dialogs::shown().size(), 1, 30000);
        QCOMPARE(Dialogs::shown().first().title, QStringLiteral("连接错误"));
        qInfo("%s", qPrintable(Dialogs::shown().first().text));
        QVERIFY2(Dialogs::shown().first().text.contains("超时"),
                 qPrintable(Dialogs::shown().first().text));
        QVERIFY(!w.ssh_thread());
        const qint64 gap_ms = meter.largest_ms();
        qInfo("largest event-loop gap %lld ms", gap_ms);
        QVERIFY2(gap_ms < kGapBoundMs, qPrintable(QString::number(gap_ms)));
    } else {
        stop_and_check(w, action, meter);
    }
    window.reset();
}

void HostilePhasesTest::target_unreachable_behind_jump() {
    QTemporaryDir jump_root;
    SshFixture jump(jump_root.path());
    QVERIFY2(jump.started(), qPrintable(jump.start_error()));
    QTcpServer closed;  // a free port: nothing listens there once closed
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const int port = closed.serverPort();
    closed.close();

    m_home.reset(new TestHome);
    write_test_config(*m_home);
    write_proxy(jump.port());
    auto window = make_window();
    SSHClient& w = *window;
    QString view_at_box;
    Dialogs::set_show_hook(
        [&](const Dialogs::Shown&) { view_at_box = w.terminal()->toPlainText(); });
    GapMeter meter;
    QElapsedTimer clock;
    clock.start();
    w.connect_ssh(ServerRecord{QStringLiteral("不在的服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), port,
                               QString::fromLatin1(SshFixture::kPassword)});
    WAIT_COMPARE(Dialogs::shown().size(), 1, 20000);
    qInfo("box after %lld ms: %s", clock.elapsed(), qPrintable(Dialogs::shown().first().text));
    QCOMPARE(Dialogs::shown().first().title, QStringLiteral("连接错误"));
    QVERIFY2(view_at_box.contains("\n[代理] 已连接到代理服务器"), qPrintable(view_at_box));
    QVERIFY2(view_at_box.contains("\n[代理] 创建通道失败: " + Dialogs::shown().first().text),
             qPrintable(view_at_box));
    QVERIFY(!w.ssh_thread());
    QVERIFY2(meter.largest_ms() < kGapBoundMs, qPrintable(QString::number(meter.largest_ms())));
    window.reset();
}

void HostilePhasesTest::silent_target_times_out_data() {
    QTest::addColumn<bool>("via_jump");
    QTest::newRow("direct") << false;
    QTest::newRow("through the jump host") << true;
}

// A target that takes the connection and never answers ends the connect with
// the same box after the same step limit, directly or behind the jump host,
// and the window keeps answering meanwhile.
void HostilePhasesTest::silent_target_times_out() {
    QFETCH(bool, via_jump);
    QTemporaryDir target_root;
    QTemporaryDir jump_root;
    SshFixture::Options options;
    options.silent = true;
    SshFixture target(target_root.path(), options);
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    SshFixture jump(jump_root.path());
    QVERIFY2(jump.started(), qPrintable(jump.start_error()));

    m_home.reset(new TestHome);
    write_test_config(*m_home);
    if (via_jump) write_proxy(jump.port());
    auto window = make_window();
    SSHClient& w = *window;
    GapMeter meter;
    QElapsedTimer clock;
    clock.start();
    w.connect_ssh(ServerRecord{QStringLiteral("沉默的服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), target.port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    WAIT_VERIFY(target.records().contains(QStringLiteral("accepted")), 20000);
    WAIT_COMPARE(Dialogs::shown().size(), 1, 30000);
    const qint64 box_ms = clock.elapsed();
    const Dialogs::Shown box = Dialogs::shown().first();
    qInfo("box after %lld ms: %s", box_ms, qPrintable(box.text));
    QCOMPARE(box.title, QStringLiteral("连接错误"));
    QCOMPARE(box.text, QStringLiteral("等待服务器 127.0.0.1:%1 响应超时").arg(target.port()));
    // The 10 s step limit, with room for a busy machine.
    QVERIFY2(box_ms < 20000, qPrintable(QString::number(box_ms)));
    QVERIFY(!w.ssh_thread());
    QVERIFY2(meter.largest_ms() < kGapBoundMs, qPrintable(QString::number(meter.largest_ms())));
    // One forwarding channel through the jump host, none without it.
    const QString forward = QStringLiteral("forward 127.0.0.1 %1 allowed").arg(target.port());
    QCOMPARE(jump.records().filter(forward).size(), via_jump ? 1 : 0);
    window.reset();
}

void HostilePhasesTest::hang_up_reported_at_once_data() {
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("via_jump");
    // Before the key exchange no goodbye can be sent: the server just closes.
    // Right after the login, our first request may cross the goodbye and
    // reset the connection before libssh has read it: either text will do.
    QTest::addColumn<bool>("with_reason");
    QTest::newRow("kex") << "kex" << false << false;
    for (const char* phase : {"auth", "password", "session"})
        QTest::newRow(phase) << phase << false << true;
    QTest::newRow("login") << "login" << false << false;
    QTest::newRow("password, through the jump host") << "password" << true << true;
    QTest::newRow("session, through the jump host") << "session" << true << true;
}

void HostilePhasesTest::hang_up_reported_at_once() {
    QFETCH(QString, phase);
    QFETCH(bool, via_jump);
    QFETCH(bool, with_reason);

    const QString reason = QStringLiteral("维护中: back at 18:00 <b>soon</b>");
    QTemporaryDir target_root;
    QTemporaryDir jump_root;
    SshFixture::Options options;
    options.disconnect_reason = reason;
    options.disconnect_at = phase;
    SshFixture target(target_root.path(), options);
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    QScopedPointer<SshFixture> jump;
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    if (via_jump) {
        jump.reset(new SshFixture(jump_root.path()));
        QVERIFY2(jump->started(), qPrintable(jump->start_error()));
        write_proxy(jump->port());
    }
    auto window = make_window();
    SSHClient& w = *window;
    GapMeter meter;
    QElapsedTimer clock;
    w.connect_ssh(ServerRecord{QStringLiteral("挂断的服务器"), QStringLiteral("127.0.0.1"),
                               QString::fromLatin1(SshFixture::kUser), target.port(),
                               QString::fromLatin1(SshFixture::kPassword)});
    const QString mark = phase == "login" ? QStringLiteral("disconnect") : "disconnect " + phase;
    WAIT_VERIFY(target.records().contains(mark), 20000);
    clock.start();
    // The goodbye is the answer, not a time-out 10 s later.
    WAIT_COMPARE(Dialogs::shown().size(), 1, 10000);
    const qint64 reported_ms = clock.elapsed();
    const Dialogs::Shown box = Dialogs::shown().first();
    qInfo("reported %lld ms after the hang-up: %s", reported_ms, qPrintable(box.text));
    QCOMPARE(box.title, QStringLiteral("连接错误"));
    if (with_reason)
        QVERIFY2(box.text.contains(reason), qPrintable(box.text));
    else
        QVERIFY2(box.text.contains(reason) || box.text == QStringLiteral("服务器已断开连接") ||
                     box.text.contains("Connection reset"),
                 qPrintable(box.text));
    QVERIFY2(reported_ms < 1000, qPrintable(QString::number(reported_ms)));
    QVERIFY(!w.ssh_thread());
    QVERIFY2(meter.largest_ms() < kGapBoundMs, qPrintable(QString::number(meter.largest_ms())));
    window.reset();
}

std::unique_ptr<SSHClient> HostilePhasesTest::connected_window(const SshFixture& target,
                                                               const QString& name) {
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    auto window = make_window();
    window->connect_ssh(ServerRecord{name, QStringLiteral("127.0.0.1"),
                                     QString::fromLatin1(SshFixture::kUser), target.port(),
                                     QString::fromLatin1(SshFixture::kPassword)});
    // The caller checks that the shell did open.
    (void)QTest::qWaitFor(
        [&] { return window->ssh_thread() && window->ssh_thread()->has_channel(); }, 20000);
    return window;
}

void HostilePhasesTest::silent_link_on_idle_session() {
    // A keepalive every 200 ms of quiet, 3 s for its answer (30 s and 90 s
    // in use).
    SSHThread::set_keepalive_timing(200, 3000);
    QTemporaryDir target_root;
    SshFixture target(target_root.path());
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    auto window = connected_window(target, QStringLiteral("沉默的服务器"));
    SSHClient& w = *window;
    QVERIFY(w.ssh_thread() && w.ssh_thread()->has_channel());
    GapMeter meter;
    target.freeze();
    WAIT_COMPARE(Dialogs::shown().size(), 1, 20000);
    QCOMPARE(Dialogs::shown().first().title, QStringLiteral("连接错误"));
    QCOMPARE(Dialogs::shown().first().text, QStringLiteral("服务器没有响应"));
    QVERIFY(!w.ssh_thread());
    QVERIFY2(meter.largest_ms() < kGapBoundMs, qPrintable(QString::number(meter.largest_ms())));
    target.thaw();
    window.reset();
}

void HostilePhasesTest::idle_session_stays_up() {
    // The server answers every keepalive: a quiet session is not a dead one.
    SSHThread::set_keepalive_timing(200, 3000);
    QTemporaryDir target_root;
    SshFixture target(target_root.path());
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    auto window = connected_window(target, QStringLiteral("安静的服务器"));
    SSHClient& w = *window;
    QVERIFY(w.ssh_thread() && w.ssh_thread()->has_channel());
    // Two answer limits' worth of quiet, many keepalives in it.
    QTest::qWait(7000);
    QVERIFY(Dialogs::shown().isEmpty());
    QVERIFY(w.ssh_thread() && w.ssh_thread()->has_channel());
    w.command_input->setPlainText("echo still-$((2*21))");
    w.send_command();
    WAIT_VERIFY(w.terminal()->toPlainText().contains("still-42"), 15000);
    window.reset();
}

void HostilePhasesTest::tunnel_dialog_test_can_be_cancelled_data() {
    QTest::addColumn<QString>("phase");
    QTest::newRow("never greets") << "banner";
    QTest::newRow("frozen at the password") << "password";
}

// "测试连接" of the tunnel dialog against a jump host that stops answering runs
// off the window thread: the event loop keeps turning, "取消" ends the test at
// once without a box, and the attempt left behind ends soon by itself.
void HostilePhasesTest::tunnel_dialog_test_can_be_cancelled() {
    QFETCH(QString, phase);
    QTemporaryDir jump_root;
    SshFixture::Options options;
    if (phase == "banner")
        options.silent = true;
    else
        options.freeze_at = phase;
    SshFixture jump(jump_root.path(), options);
    QVERIFY2(jump.started(), qPrintable(jump.start_error()));
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    Dialogs::reset();

    QPointer<ProxySettingsDialog> dialog = new ProxySettingsDialog(m_home->paths());
    dialog->enable_checkbox->setChecked(true);
    dialog->host_input->setText("127.0.0.1");
    dialog->port_input->setText(QString::number(jump.port()));
    dialog->username_input->setText(SshFixture::kUser);
    dialog->password_input->setText(SshFixture::kPassword);
    dialog->show();

    const QString reached = phase == "banner" ? QString("accepted") : "freeze " + phase;
    QElapsedTimer since_cancel;
    int cancels = 0;
    QTimer canceller;
    connect(&canceller, &QTimer::timeout, [&] {
        if (cancels > 0 || !jump.records().contains(reached)) return;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() != "progress_dialog" || !widget->isVisible()) continue;
            auto* cancel = widget->findChild<QPushButton*>("progress_cancel");
            if (cancel == nullptr) return;
            ++cancels;
            since_cancel.start();
            QTest::mouseClick(cancel, Qt::LeftButton);
            return;
        }
    });
    canceller.start(20);
    GapMeter meter;
    dialog->test_connection();
    const qint64 after_cancel = since_cancel.elapsed();
    const qint64 largest_gap = meter.largest_ms();
    canceller.stop();

    QCOMPARE(cancels, 1);
    qInfo("largest event-loop gap %lld ms, cancel %lld ms", largest_gap, after_cancel);
    QVERIFY2(after_cancel < 1000, qPrintable(QString::number(after_cancel)));
    QVERIFY2(largest_gap < kGapBoundMs, qPrintable(QString::number(largest_gap)));
    QVERIFY(Dialogs::shown().isEmpty());
    QVERIFY(dialog->isVisible());
    delete dialog;

    QElapsedTimer join;
    join.start();
    BackgroundTask::join_abandoned();
    QVERIFY2(join.elapsed() < 2000, qPrintable(QString::number(join.elapsed())));
}

void HostilePhasesTest::agent_waiting_for_confirmation_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("label") << "label";
    QTest::newRow("close") << "close";
}

void HostilePhasesTest::agent_waiting_for_confirmation() {
    // An agent whose key needs its user's confirmation (ssh-add -c) and a
    // user who never gives it: the login waits on the agent, and a stop still
    // ends it in time.
    QFETCH(QString, action);
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key"));
    QCOMPARE(QProcess::execute(QStringLiteral("ssh-keygen"),
                               {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", key}),
             0);
    SshFixture::Options options;
    options.client_keys = QStringList{key + QStringLiteral(".pub")};
    options.no_password = true;
    SshFixture target(dir.filePath(QStringLiteral("server")), options);
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    FakeAgent agent(dir.path(), key + QStringLiteral(".pub"));
    QVERIFY(agent.started());
    qputenv("SSH_AUTH_SOCK", agent.socket().toLocal8Bit());

    auto window = make_window();
    SSHClient& w = *window;
    const ServerRecord server{QStringLiteral("代理确认"),
                              QStringLiteral("127.0.0.1"),
                              QString::fromLatin1(SshFixture::kUser),
                              target.port(),
                              QString(),
                              AuthMethod::agent};
    w.connect_ssh(server);
    QVERIFY(w.ssh_thread());
    GapMeter meter;
    WAIT_VERIFY(agent.records().contains(QStringLiteral("sign")), 20000);
    QVERIFY(target.records().contains(QStringLiteral("publickey korvel ok")));
    stop_and_check(w, action, meter);
    // The program let go of the agent's connection.
    WAIT_VERIFY(agent.records().contains(QStringLiteral("closed")), 5000);
    window.reset();
}

QTEST_MAIN(HostilePhasesTest)
#include "test_hostile_phases.moc"

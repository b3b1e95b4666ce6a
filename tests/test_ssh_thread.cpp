/*
 * Drives an SSH worker thread against local server fixtures and checks three things: the signals
 * it emits, the session it shares and what the server recorded. The usual path is to start a
 * fixture, build a worker (direct or through a jump host), attach a collector, start the worker,
 * wait for a shell channel, send commands, then stop() and wait(). Worker signals reach the test's
 * thread through its event loop, so results are polled while events run rather than read straight
 * after a call. The known-hosts file is shared by workers and the jump host connection within a
 * test row, and it starts out empty in the next row.
 */
#include <fcntl.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "common/console.h"
#include "session/proxy_manager.h"
#include "session/sftp_transfer.h"
#include "session/ssh_thread.h"
#include "support/ssh_fixture.h"
#include "support/wait_until.h"

namespace {

// Threads of this process, from /proc.
int _thread_count() {
    // Linux keeps one directory per live thread here, so the count covers library threads too. It
    // means something only against a baseline taken in the same test, after the fixture has
    // started and before the worker has.
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// Collects a worker's signals on the test's (GUI) thread, as the window does.
class Collector : public QObject {
public:
    // The collector lives in the thread that creates it and is the context of both connections, so
    // signals emitted by the running worker are queued and handled there. That is why the fields
    // need no lock, and why they change only while the test's event loop runs. Attach it before
    // start(), or early signals are missed.
    explicit Collector(SSHThread* worker) {
        QObject::connect(worker, &SSHThread::output_signal, this, [this](const QString& text) {
            output += text;
            // Counts signals, not lines: 0 means that no output arrived at all, and more than 1
            // that the output came in several pieces.
            ++chunks;
        });
        QObject::connect(worker, &SSHThread::error_signal, this,
                         [this](const QString& text) { errors << text; });
    }
    QString output;
    int chunks = 0;
    // A list rather than the latest text, so that a failure reported twice can be told from one
    // reported once.
    QStringList errors;
};

}  // namespace

// Qt Test calls init() and cleanup() around each row of a data-driven test, so a row shares
// neither directory, jump host connection nor console lines with the row before it. A slot ending
// in _data supplies the rows for the slot of the same name without the suffix.
class TestSshThread : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void login_and_command_output_data();
    void login_and_command_output();
    void wrong_password_gives_one_error();
    void send_command_before_shell_does_nothing();
    void split_multibyte_character_arrives_whole();
    void changed_host_key_is_refused_before_password();
    void first_contact_says_what_was_recorded_data();
    void first_contact_says_what_was_recorded();
    void step_time_limit_behind_jump_host_data();
    void step_time_limit_behind_jump_host();
    void sftp_on_worker_session_during_output();
    void download_keeps_channel_window_wide();
    void stop_ends_worker_data();
    void stop_ends_worker();
    void broken_handshake_gives_one_error_data();
    void broken_handshake_gives_one_error();
    void huge_output_without_line_break();
    void pty_request_carries_terminal_data();
    void pty_request_carries_terminal();
    void resize_sends_newest_size_data();
    void resize_sends_newest_size();
    void invalid_utf8_by_view_data();
    void invalid_utf8_by_view();

private:
    // Lies inside the row's temporary directory, which keeps host keys recorded by tests out of
    // the user's own file. The jump host manager and the workers get this same path, so a key
    // recorded by one is known to the other.
    QString known_hosts() const {
        return m_dir->filePath(QStringLiteral("home/.korvelssh/known_hosts"));
    }
    // A worker to the fixture, directly or through it as a jump host.
    std::unique_ptr<SSHThread> make_worker(
        SshFixture& fixture, bool via_jump,
        const QString& password = QString::fromLatin1(SshFixture::kPassword));

    // Declared before the manager that is given a path inside it: members are destroyed in reverse
    // order, so the directory outlives its user even if cleanup() did not run.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ProxyManager> m_proxy;
    QStringList m_console;
};

void TestSshThread::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_proxy = std::make_unique<ProxyManager>(known_hosts());
    // Emptied before the new sink is installed, so lines left from the previous row cannot satisfy
    // or spoil this row's console checks.
    m_console.clear();
    set_console_sink([this](const QString& line) { m_console << line; });
}

void TestSshThread::cleanup() {
    // The sink captures this object, so it is taken out first; lines printed while the manager is
    // torn down no longer reach m_console. The directory goes last because the manager works with
    // a file in it.
    set_console_sink({});
    m_proxy.reset();
    m_dir.reset();
}

// Returns null only when the jump host login or the tunnel fails, with the reason logged; a direct
// worker is always returned. The password argument applies to the worker's own login, while the
// jump host login uses the fixture's valid one. The caller attaches its collector and starts the
// worker.
std::unique_ptr<SSHThread> TestSshThread::make_worker(SshFixture& fixture, bool via_jump,
                                                      const QString& password) {
    std::shared_ptr<SshChannel> channel;
    if (via_jump) {
        QString error;
        if (!m_proxy->connect(QStringLiteral("127.0.0.1"), fixture.port(),
                              QString::fromLatin1(SshFixture::kUser),
                              QString::fromLatin1(SshFixture::kPassword), &error)) {
            qWarning() << "jump host:" << error;
            return nullptr;
        }
        // The tunnel leads back to the port the jump connection itself uses, so one fixture plays
        // both roles and its records hold the traces of both logins.
        channel = m_proxy->create_tunnel(QStringLiteral("127.0.0.1"), fixture.port(), &error);
        if (!channel) {
            qWarning() << "tunnel:" << error;
            return nullptr;
        }
    }
    // Without a jump host the channel is still null here, and the worker then opens its own
    // connection to the address. With one, it runs its session over the channel and the address
    // serves to identify the server.
    return std::make_unique<SSHThread>(QStringLiteral("127.0.0.1"), fixture.port(),
                                       QString::fromLatin1(SshFixture::kUser), password, channel,
                                       known_hosts());
}

void TestSshThread::login_and_command_output_data() {
    QTest::addColumn<bool>("via_jump");
    QTest::newRow("direct") << false;
    QTest::newRow("through_jump_host") << true;
}

void TestSshThread::login_and_command_output() {
    QFETCH(bool, via_jump);
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    // Taken once the fixture runs but before the jump host connection and the worker exist, so
    // whatever threads those two add must be gone again at the end.
    const int threads_before = _thread_count();

    auto worker = make_worker(fixture, via_jump);
    QVERIFY(worker);
    Collector collected(worker.get());
    worker->start();
    WAIT_VERIFY(worker->has_channel(), 20000);
    QVERIFY(worker->ssh() != nullptr);

    // The shell has to work out 6*7, so "marker-42" proves that the command ran. A mere echo of
    // the typed text would contain "$((6*7))" instead.
    worker->send_command(QStringLiteral("echo marker-$((6*7))"));
    WAIT_VERIFY(collected.output.contains(QLatin1String("marker-42")), 20000);
    QString error;
    // Unlike send_command(), this path takes raw bytes, so the caller supplies the line end;
    // without it the shell would go on waiting for the rest of the line.
    QVERIFY(worker->write_shell("echo raw-$((2+3))\n", &error));
    WAIT_VERIFY(collected.output.contains(QLatin1String("raw-5")), 20000);
    QVERIFY(collected.errors.isEmpty());

    // The server saw one password login per connection; through the jump host
    // one forwarding channel to itself, the handed-in one, which carries the
    // session.
    const QStringList records = fixture.records();
    // Through the jump host the same server sees two logins, one from the manager and one from the
    // worker inside the tunnel; directly it sees just the worker's.
    QCOMPARE(records.filter(QStringLiteral("password korvel ok")).size(), via_jump ? 2 : 1);
    const QString forward = QStringLiteral("forward 127.0.0.1 %1 allowed").arg(fixture.port());
    QCOMPARE(records.filter(forward).size(), via_jump ? 1 : 0);

    worker->stop();
    QVERIFY(worker->wait(20000));
    QVERIFY(worker->ssh() == nullptr);
    QVERIFY(collected.errors.isEmpty());
    m_proxy->close();
    // The manager is closed first because its connection would otherwise still be open when the
    // threads are counted. The count is polled, which gives threads that are winding down time to
    // disappear.
    WAIT_COMPARE(_thread_count(), threads_before, 20000);
}

void TestSshThread::wrong_password_gives_one_error() {
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    auto worker = make_worker(fixture, false, QStringLiteral("wrong"));
    Collector collected(worker.get());
    worker->start();
    // No stop() comes before this wait: a refused login has to end the worker by itself. The wait
    // blocks this thread, so the error signal stays queued until the next line runs the event
    // loop.
    QVERIFY(worker->wait(20000));
    WAIT_COMPARE(collected.errors.size(), 1, 5000);
    // Said in Chinese, with libssh's own text after it.
    QCOMPARE(collected.errors.first(),
             QStringLiteral("密码错误或服务器拒绝了密码登录（Access denied for 'password'. "
                            "Authentication that can continue: password）"));
    // The wait above returns as soon as one error has arrived. The worker has finished by now, so
    // a second one would already be queued, and this delivers it before the count is checked
    // again.
    QCoreApplication::processEvents();
    QCOMPARE(collected.errors.size(), 1);
    QCOMPARE(collected.chunks, 0);
    QVERIFY(worker->ssh() == nullptr);
}

void TestSshThread::send_command_before_shell_does_nothing() {
    // A server that never answers keeps the worker in its connect.
    SshFixture::Options silent;
    silent.silent = true;
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")), silent);
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    auto worker = make_worker(fixture, false);
    Collector collected(worker.get());
    worker->start();
    // The session becomes visible while the connection is still being made, so a non-null ssh()
    // does not mean that the login is done. has_channel() is the mark for a usable shell.
    WAIT_VERIFY(worker->ssh() != nullptr, 10000);

    // The two ways of sending differ when there is no shell: send_command() has no result and must
    // stay silent, on the console too, whereas write_shell() must return false and fill in the
    // error.
    worker->send_command(QStringLiteral("echo never"));
    QString error;
    QVERIFY(!worker->write_shell("echo never\n", &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(m_console.isEmpty());

    worker->stop();
    QVERIFY(worker->wait(20000));
    QCOMPARE(collected.chunks, 0);
}

void TestSshThread::split_multibyte_character_arrives_whole() {
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    auto worker = make_worker(fixture, false);
    Collector collected(worker.get());
    worker->start();
    WAIT_VERIFY(worker->has_channel(), 20000);

    // 9000 bytes of three-byte characters: reads of 1024 bytes cut characters.
    worker->send_command(
        QStringLiteral("yes 中 | head -n 3000 | tr -d '\\n'; echo; echo end-of-run"));
    // A read of 1024 bytes holds 341 whole three-byte characters (1023 bytes) plus the first byte
    // of the next, so the decoder has to keep that byte until the following read.
    WAIT_VERIFY(collected.output.contains(QLatin1String("end-of-run")), 20000);
    // Makes sure that the output really came in pieces; if it had arrived as one, no character
    // could have been cut and the checks below would prove nothing.
    QVERIFY(collected.chunks > 1);
    // This view drops bytes it cannot decode, so a cut character could vanish without leaving a
    // replacement mark. The unbroken run of 3000 catches that, and the exact count below rules out
    // extras elsewhere.
    QVERIFY(collected.output.contains(QString(3000, QChar(0x4E2D))));
    QCOMPARE(collected.output.count(QChar(0x4E2D)), 3000);
    QVERIFY(!collected.output.contains(QChar(QChar::ReplacementCharacter)));
    worker->stop();
    QVERIFY(worker->wait(20000));
}

void TestSshThread::changed_host_key_is_refused_before_password() {
    int port = 0;
    QString recorded;
    {
        // The inner scope ends this server before the second one starts, which is what frees the
        // port. The second must listen on the same port because a host key is recorded per address
        // and port.
        SshFixture first(m_dir->filePath(QStringLiteral("server")));
        QVERIFY2(first.started(), qPrintable(first.start_error()));
        port = first.port();
        recorded = first.host_key_fingerprint();
        QVERIFY(!recorded.isEmpty());
        auto worker = make_worker(first, false);
        worker->start();
        WAIT_VERIFY(worker->has_channel(), 20000);
        worker->stop();
        QVERIFY(worker->wait(20000));
    }
    // Recorded on first contact, in OpenSSH's format.
    QFile store(known_hosts());
    QVERIFY(store.open(QIODevice::ReadOnly));
    QVERIFY(store.readAll().startsWith(
        QStringLiteral("[127.0.0.1]:%1 ssh-ed25519 ").arg(port).toLatin1()));

    SshFixture::Options other_key;
    // Only the host key differs from the first server; address and port stay the same, so the
    // worker finds the earlier record and has to compare against it.
    other_key.key = QStringLiteral("b");
    other_key.port = port;
    SshFixture second(m_dir->filePath(QStringLiteral("server2")), other_key);
    QVERIFY2(second.started(), qPrintable(second.start_error()));
    auto worker = make_worker(second, false);
    Collector collected(worker.get());
    worker->start();
    QVERIFY(worker->wait(20000));
    WAIT_COMPARE(collected.errors.size(), 1, 5000);
    // Both keys named as ssh-keygen -l names them.
    const QString offered = second.host_key_fingerprint(QStringLiteral("b"));
    QVERIFY(!offered.isEmpty());
    QVERIFY(offered != recorded);
    // The three values are filled in by a single arg() call, which takes strings only, hence the
    // converted port. Their order matters: port, then the recorded fingerprint, then the one
    // offered now.
    QCOMPARE(collected.errors.first(),
             QStringLiteral("服务器 127.0.0.1:%1 的主机密钥已改变，可能存在中间人攻击，已拒绝连接"
                            "（已记录的主机密钥: %2；服务器这次出示的: %3）")
                 .arg(QString::number(port), recorded, offered));
    // Nothing of the login reached the impostor.
    QVERIFY2(second.records().isEmpty(), qPrintable(second.records().join(QLatin1Char('|'))));
    QCOMPARE(collected.chunks, 0);
}

void TestSshThread::first_contact_says_what_was_recorded_data() {
    QTest::addColumn<bool>("via_jump");
    QTest::newRow("direct") << false;
    QTest::newRow("through_jump_host") << true;
}

// A server seen for the first time is accepted and recorded, and the worker
// says so (for the jump host too), once: the next connection finds both known.
// Through the worker's own jump host, one forwarding channel per session.
void TestSshThread::first_contact_says_what_was_recorded() {
    QFETCH(bool, via_jump);
    SshFixture target(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    SshFixture jump(m_dir->filePath(QStringLiteral("jump")));
    QVERIFY2(jump.started(), qPrintable(jump.start_error()));
    const auto line = [](const SshFixture& fixture) {
        return QStringLiteral("[系统] 首次连接 127.0.0.1:%1，已记录主机密钥 %2")
            .arg(QString::number(fixture.port()), fixture.host_key_fingerprint());
    };
    QStringList expected{line(target)};
    // The jump host is reached first, so its notice must come first; the comparison below covers
    // the order as well as the text.
    if (via_jump) expected.prepend(line(jump));
    QVERIFY2(!target.host_key_fingerprint().isEmpty(), "ssh-keygen gave no fingerprint");

    // Here the worker receives the jump host's login data and makes that connection itself, unlike
    // make_worker(), which hands it a channel that is already open.
    const JumpHost jump_host{QStringLiteral("127.0.0.1"), jump.port(),
                             QString::fromLatin1(SshFixture::kUser),
                             QString::fromLatin1(SshFixture::kPassword)};
    const QString forward = QStringLiteral("forward 127.0.0.1 %1 allowed").arg(target.port());
    // Both rounds use the same known-hosts file with a new worker each time. Round 1 starts with
    // no record and must announce the keys; round 2 finds them and must say nothing.
    for (int round = 1; round <= 2; ++round) {
        m_console.clear();
        std::unique_ptr<SSHThread> worker;
        if (via_jump)
            worker = std::make_unique<SSHThread>(
                QStringLiteral("127.0.0.1"), target.port(), QString::fromLatin1(SshFixture::kUser),
                QString::fromLatin1(SshFixture::kPassword), jump_host, known_hosts());
        else
            worker = make_worker(target, false);
        Collector collected(worker.get());
        QStringList notices;
        connect(worker.get(), &SSHThread::notice_signal, this,
                [&notices](const QString& text) { notices << text; });
        worker->start();
        WAIT_VERIFY(worker->has_channel(), 20000);
        worker->send_command(QStringLiteral("echo round-%1").arg(round));
        // Events for one thread are delivered in the order they were posted, so once this output
        // is here, notices emitted while connecting have arrived too. That makes the empty list in
        // round 2 meaningful.
        WAIT_VERIFY(collected.output.contains(QStringLiteral("round-%1").arg(round)), 20000);
        QVERIFY2(collected.errors.isEmpty(), qPrintable(collected.errors.join(QLatin1Char('|'))));
        const QStringList said = m_console.filter(QStringLiteral("首次连接"));
        if (round == 1) {
            QCOMPARE(notices, expected);
            QCOMPARE(said, expected);
        } else {
            QVERIFY2(notices.isEmpty(), qPrintable(notices.join(QLatin1Char('|'))));
            QVERIFY2(said.isEmpty(), qPrintable(said.join(QLatin1Char('|'))));
        }
        // The jump fixture lives through both rounds and its records add up: one forward after
        // round 1, two after round 2. A worker opening a spare tunnel would break the match.
        if (via_jump) QCOMPARE(jump.records().filter(forward).size(), round);
        worker->stop();
        QVERIFY(worker->wait(20000));
    }
    QVERIFY(target.records().filter(QStringLiteral("forward ")).isEmpty());
}

void TestSshThread::step_time_limit_behind_jump_host_data() {
    // silent: the target takes the connection and never answers;
    // freeze_at: it stops answering there.
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("freeze_at");
    QTest::addColumn<bool>("via_jump");
    // Gives four rows, each of the two ways to go silent combined with each route. A row sets
    // either silent or freeze_at, so the step that times out is known.
    for (const bool via_jump : {false, true}) {
        const char* how = via_jump ? "through_jump_host" : "direct";
        QTest::addRow("silent_target/%s", how) << true << QString() << via_jump;
        QTest::addRow("target_frozen_in_login/%s", how)
            << false << QStringLiteral("auth") << via_jump;
    }
}

// A target that stops answering ends the worker with the same time-out, after
// the same 10 s step limit, whether it is reached directly or through the jump
// host.
void TestSshThread::step_time_limit_behind_jump_host() {
    QFETCH(bool, silent);
    QFETCH(QString, freeze_at);
    QFETCH(bool, via_jump);
    SshFixture::Options options;
    options.silent = silent;
    options.freeze_at = freeze_at;
    SshFixture target(m_dir->filePath(QStringLiteral("server")), options);
    QVERIFY2(target.started(), qPrintable(target.start_error()));
    SshFixture jump(m_dir->filePath(QStringLiteral("jump")));
    QVERIFY2(jump.started(), qPrintable(jump.start_error()));

    std::unique_ptr<SSHThread> worker;
    if (via_jump) {
        const JumpHost jump_host{QStringLiteral("127.0.0.1"), jump.port(),
                                 QString::fromLatin1(SshFixture::kUser),
                                 QString::fromLatin1(SshFixture::kPassword)};
        worker = std::make_unique<SSHThread>(
            QStringLiteral("127.0.0.1"), target.port(), QString::fromLatin1(SshFixture::kUser),
            QString::fromLatin1(SshFixture::kPassword), jump_host, known_hosts());
    } else {
        worker = make_worker(target, false);
    }
    Collector collected(worker.get());
    QElapsedTimer clock;
    // Started before the worker, so the measured time also includes connecting and, on that route,
    // the whole login at the jump host.
    clock.start();
    worker->start();
    // The wait allows 30 s although the limit checked below is 20 s, so a moderately late time-out
    // fails there with the measured time in the message instead of failing here without it.
    WAIT_COMPARE(collected.errors.size(), 1, 30000);
    const qint64 elapsed_ms = clock.elapsed();
    qInfo("ended after %lld ms: %s", elapsed_ms, qPrintable(collected.errors.first()));
    // The port must be the target's on both routes: the message has to name the server that went
    // silent, not the jump host that still works.
    QCOMPARE(collected.errors.first(),
             QStringLiteral("等待服务器 127.0.0.1:%1 响应超时").arg(target.port()));
    // The 10 s step limit, with room for a busy machine.
    QVERIFY2(elapsed_ms < 20000, qPrintable(QString::number(elapsed_ms)));
    QVERIFY(worker->wait(20000));
    QCOMPARE(collected.chunks, 0);
    QVERIFY(worker->ssh() == nullptr);
    if (via_jump) {
        // One allowed forward shows that the jump host did its part, so the silence came from
        // beyond it.
        QCOMPARE(jump.records()
                     .filter(QStringLiteral("forward 127.0.0.1 %1 allowed").arg(target.port()))
                     .size(),
                 1);
    }
}

void TestSshThread::sftp_on_worker_session_during_output() {
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    QByteArray content;
    // Writes "0 1 2 3 ..." up to at least 700000 bytes. The running numbers make content depend on
    // position, so a lost, repeated or swapped block of the download shows in the comparison.
    for (int i = 0; content.size() < 700000; ++i) content += QByteArray::number(i) + ' ';
    // The fixture serves this directory as the root of its SFTP tree, so the file written here is
    // fetched below as "/data.bin".
    QFile remote(fixture.fs_root() + QStringLiteral("/data.bin"));
    QVERIFY(remote.open(QIODevice::WriteOnly));
    remote.write(content);
    remote.close();

    auto worker = make_worker(fixture, false);
    Collector collected(worker.get());
    worker->start();
    WAIT_VERIFY(worker->has_channel(), 20000);
    worker->send_command(QStringLiteral("seq 1 300000; echo seq-done"));

    // The GUI thread reads a file over SFTP on the worker's session while the
    // worker reads the shell's output.
    QString error;
    // Holding this pointer keeps the session object alive after the worker has let go of its own,
    // which the checks after stop() depend on.
    const std::shared_ptr<SshSession> session = worker->ssh();
    QVERIFY(session);
    SftpLink link(session, nullptr);
    QVERIFY2(link.open(&error), qPrintable(error));
    const LocalDir dir = LocalDir::open_path(m_dir->path(), &error);
    QVERIFY2(dir.is_open(), qPrintable(error));
    QVERIFY2(SftpTransfer(&link).download(QByteArray("/data.bin"), dir, "data.bin", &error),
             qPrintable(error));
    QFile local(m_dir->filePath(QStringLiteral("data.bin")));
    QVERIFY(local.open(QIODevice::ReadOnly));
    QVERIFY(local.readAll() == content);

    WAIT_VERIFY(collected.output.contains(QLatin1String("seq-done")), 30000);
    QVERIFY(collected.output.contains(QLatin1String("\n299999\n300000\n")));
    // Closing the session frees the SFTP channel it still holds; the link
    // then never touches it again.
    worker->stop();
    QVERIFY(worker->wait(20000));
    // The session object still exists, but its libssh handle must be null by now. Whoever shares
    // the session has to look at the handle inside locked() each time instead of keeping a copy.
    QVERIFY(session->locked([&](ssh_session s) { return s == nullptr; }));
    // The link must notice the closed session and report failure; its channel was freed together
    // with the session, so using it would touch released memory.
    QVERIFY(!link.turn(false, &error));
}

// libssh alone lets a server send at most 1.28 MB ahead of what we read, too
// little for a long, fast link; a download keeps the SFTP channel's window far
// wider (this also catches a libssh whose windows no longer widen that way).
void TestSshThread::download_keeps_channel_window_wide() {
    SshFixture::Options options;
    options.record_window = true;
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")), options);
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    QByteArray content(3 * 1024 * 1024, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes, so each block of 4096 is shifted by one
    // more: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256. Neighbouring blocks
    // therefore differ and a swap is noticed.
    for (int i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    QFile remote(fixture.fs_root() + QStringLiteral("/data.bin"));
    QVERIFY(remote.open(QIODevice::WriteOnly));
    remote.write(content);
    remote.close();

    auto worker = make_worker(fixture, false);
    worker->start();
    WAIT_VERIFY(worker->has_channel(), 20000);
    QString error;
    SftpLink link(worker->ssh(), nullptr);
    QVERIFY2(link.open(&error), qPrintable(error));
    const LocalDir dir = LocalDir::open_path(m_dir->path(), &error);
    QVERIFY2(dir.is_open(), qPrintable(error));
    SftpTransfer transfer(&link, nullptr);
    QVERIFY2(transfer.download(QByteArray("/data.bin"), dir, "data.bin", &error, 0600),
             qPrintable(error));
    QFile local(m_dir->filePath(QStringLiteral("data.bin")));
    QVERIFY(local.open(QIODevice::ReadOnly));
    QVERIFY(local.readAll() == content);

    // Recorded when the server handled the close, after all the data went out.
    WAIT_VERIFY(!fixture.records().filter(QStringLiteral("sftp window ")).isEmpty(), 10000);
    const QString line = fixture.records().filter(QStringLiteral("sftp window ")).last();
    // Takes the third field of "sftp window N". Text that is not a number converts to 0, so a
    // malformed record fails the comparison below instead of passing.
    const qint64 window = line.section(QLatin1Char(' '), 2).toLongLong();
    // 2 MiB is 2097152 bytes, clearly above the 1.28 MB that libssh grants by itself, so the check
    // passes only if the window was widened and was still wide at the close.
    QVERIFY2(window > 2 * 1024 * 1024, qPrintable(line));
    worker->stop();
    QVERIFY(worker->wait(20000));
}

// The state says how far the worker gets before stop(): connecting, logging in, opening the shell,
// reading a flood, or sitting in a session whose server went quiet. The jump host rows use states
// in which the server still completes logins, since make_worker() has to log in to it first.
void TestSshThread::stop_ends_worker_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("via_jump");
    QTest::newRow("connecting_to_silent_server") << QStringLiteral("silent") << false;
    QTest::newRow("during_output_flood") << QStringLiteral("flood") << false;
    QTest::newRow("during_output_flood_through_jump_host") << QStringLiteral("flood") << true;
    QTest::newRow("server_frozen_mid_session") << QStringLiteral("frozen") << false;
    QTest::newRow("server_frozen_in_login") << QStringLiteral("frozen_login") << false;
    QTest::newRow("server_stalls_after_login") << QStringLiteral("frozen_after_login") << false;
    QTest::newRow("jump_host_frozen_mid_session") << QStringLiteral("frozen") << true;
}

void TestSshThread::stop_ends_worker() {
    QFETCH(QString, state);
    QFETCH(bool, via_jump);
    SshFixture::Options options;
    options.silent = state == QLatin1String("silent");
    // The server freezes itself when it gets there, so the stop lands in
    // that phase for certain.
    if (state == QLatin1String("frozen_login")) options.freeze_at = QStringLiteral("auth");
    if (state == QLatin1String("frozen_after_login")) options.freeze_at = QStringLiteral("shell");
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")), options);
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    const int threads_before = _thread_count();

    auto worker = make_worker(fixture, via_jump);
    QVERIFY(worker);
    Collector collected(worker.get());
    worker->start();
    if (state == QLatin1String("frozen_after_login")) {
        // Stalls as soon as the password has been accepted, before the shell is up.
        WAIT_VERIFY(fixture.records().contains(QStringLiteral("freeze shell")), 15000);
    } else if (state == QLatin1String("frozen_login")) {
        // Nothing on the worker's side tells this phase from the others, so the server's record is
        // the signal that it has been reached.
        WAIT_VERIFY(fixture.records().contains(QStringLiteral("freeze auth")), 15000);
    } else if (state == QLatin1String("silent")) {
        WAIT_VERIFY(fixture.records().contains(QStringLiteral("accepted")), 15000);
    } else {
        WAIT_VERIFY(worker->has_channel(), 20000);
        if (state == QLatin1String("flood")) {
            worker->send_command(QStringLiteral("yes flood-line-of-output"));
            // Waits for more than 100000 characters so that the stop hits a worker in the middle
            // of reading and signalling, not one that has just begun.
            WAIT_VERIFY(collected.output.size() > 100000, 20000);
        } else {
            worker->send_command(QStringLiteral("echo ready"));
            WAIT_VERIFY(collected.output.contains(QLatin1String("ready")), 20000);
            // Frozen only after "ready" has come back, so the session is known to work. The
            // command sent next then gets no answer, and the worker has to stop with a silent
            // peer.
            fixture.freeze();
            worker->send_command(QStringLiteral("echo unanswered"));
        }
    }

    worker->stop();
    // This thread blocks here and takes in no queued output, so the worker must end without anyone
    // consuming what it has already emitted.
    QVERIFY(worker->wait(20000));
    QVERIFY(!worker->is_running_flag());
    QVERIFY(worker->ssh() == nullptr);
    QVERIFY(!worker->has_channel());
    // Comes after the checks on purpose: the worker had to end without help from the server. The
    // server runs again before the jump host connection is closed.
    fixture.thaw();
    // Destroyed before the manager closes, because in the jump host rows the worker was given a
    // channel of the manager's connection. The collector holds its own copies, so the errors can
    // still be read below.
    worker.reset();
    m_proxy->close();
    WAIT_COMPARE(_thread_count(), threads_before, 20000);
    // Stopping on purpose is not an error.
    QVERIFY2(collected.errors.isEmpty(), qPrintable(collected.errors.join(QLatin1Char('|'))));
}

void TestSshThread::broken_handshake_gives_one_error_data() {
    QTest::addColumn<QString>("hangup");
    QTest::addColumn<bool>("via_jump");
    // Each way of breaking the handshake is tried on both routes, six rows in all, because the
    // worker reads from a socket of its own in one case and from a tunnel in the other.
    for (const char* hangup : {"banner", "kex", "garbage"}) {
        QTest::addRow("%s", hangup) << QString::fromLatin1(hangup) << false;
        QTest::addRow("%s_through_jump_host", hangup) << QString::fromLatin1(hangup) << true;
    }
}

void TestSshThread::broken_handshake_gives_one_error() {
    QFETCH(QString, hangup);
    QFETCH(bool, via_jump);
    SshFixture::Options options;
    options.hangup = hangup;
    SshFixture hostile(m_dir->filePath(QStringLiteral("hostile")), options);
    QVERIFY2(hostile.started(), qPrintable(hostile.start_error()));
    SshFixture jump(m_dir->filePath(QStringLiteral("jump")));
    QVERIFY2(jump.started(), qPrintable(jump.start_error()));

    std::shared_ptr<SshChannel> channel;
    if (via_jump) {
        QString error;
        QVERIFY2(m_proxy->connect(QStringLiteral("127.0.0.1"), jump.port(),
                                  QString::fromLatin1(SshFixture::kUser),
                                  QString::fromLatin1(SshFixture::kPassword), &error),
                 qPrintable(error));
        // The tunnel itself must open, since the target does accept connections; the failure comes
        // later, when the worker starts its handshake through it.
        channel = m_proxy->create_tunnel(QStringLiteral("127.0.0.1"), hostile.port(), &error);
        QVERIFY2(channel, qPrintable(error));
    }
    // Built here instead of with make_worker(), which would use the one fixture as jump host too,
    // and this target never gets as far as a login.
    SSHThread worker(QStringLiteral("127.0.0.1"), hostile.port(),
                     QString::fromLatin1(SshFixture::kUser),
                     QString::fromLatin1(SshFixture::kPassword), channel, known_hosts());
    Collector collected(&worker);
    worker.start();
    QVERIFY(worker.wait(20000));
    WAIT_COMPARE(collected.errors.size(), 1, 5000);
    QVERIFY(!collected.errors.first().trimmed().isEmpty());
    QCOMPARE(collected.chunks, 0);
    QVERIFY(worker.ssh() == nullptr);
    // Proves that the server broke off at the intended stage, so the error did not come from some
    // other failure.
    QVERIFY(hostile.records().contains(QStringLiteral("hangup ") + hangup));

    // The jump host's connection outlives the broken tunnel and serves the next one.
    if (via_jump) {
        QString error;
        QVERIFY2(m_proxy->create_tunnel(QStringLiteral("127.0.0.1"), jump.port(), &error),
                 qPrintable(error));
    }
}

void TestSshThread::huge_output_without_line_break() {
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    auto worker = make_worker(fixture, false);
    QVERIFY(worker);
    // Counted as it arrives rather than kept: 100 MB of one line.
    qint64 xs = 0;
    QString tail;
    QStringList errors;
    connect(worker.get(), &SSHThread::output_signal, this, [&](const QString& text) {
        xs += text.count(QLatin1Char('x'));
        // The old tail is joined to the new text before it is cut, so an end mark split over two
        // signals, such as "end-" and "42", is still found. Keeping 64 characters holds the cost
        // per signal down.
        tail = (tail + text).right(64);
    });
    connect(worker.get(), &SSHThread::error_signal, this,
            [&](const QString& text) { errors << text; });
    worker->start();
    WAIT_VERIFY(worker->has_channel(), 20000);
    worker->send_command(
        QStringLiteral("head -c 100000000 /dev/zero | tr '\\0' x; echo; echo end-$((20+22))"));
    WAIT_VERIFY(tail.contains(QLatin1String("end-42")), 120000);
    // No other output of the command contains an x, so the count must be exact; a single lost or
    // doubled read would change it.
    QCOMPARE(xs, Q_INT64_C(100000000));
    QVERIFY(errors.isEmpty());
    worker->stop();
    QVERIFY(worker->wait(20000));
}

namespace {

// The fixture's record of the shell's terminal and of the window changes.
QStringList _terminal_records(const SshFixture& fixture) {
    const QStringList records = fixture.records();
    QStringList terminal = records.filter(QRegularExpression(QStringLiteral("^pty ")));
    // The window changes are appended after the PTY records, each group in the order recorded. The
    // last entry is therefore the newest window change, or the PTY request when there was none.
    terminal += records.filter(QRegularExpression(QStringLiteral("^window-change ")));
    return terminal;
}

}  // namespace

// cols 0: no terminal set (the design's view); resize_cols 0: no resize.
void TestSshThread::pty_request_carries_terminal_data() {
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("resize_cols");
    QTest::addColumn<int>("resize_rows");
    QTest::addColumn<QString>("expected");
    QTest::newRow("design_view_libssh_default")
        << 0 << 0 << 0 << 0 << QStringLiteral("pty xterm 80 24");
    QTest::newRow("terminal_type_and_size")
        << 132 << 43 << 0 << 0 << QStringLiteral("pty xterm-256color 132 43");
    // The resize comes before the start, so it replaces 80x24 in the PTY request itself. The whole
    // list is compared, so a window change sent in addition would fail the row.
    QTest::newRow("size_before_start_is_the_pty_size")
        << 80 << 24 << 120 << 40 << QStringLiteral("pty xterm-256color 120 40");
    // Uses -1 because 0 would mean that set_terminal() is not called at all. The worker gets a
    // terminal type with an unusable size and must fall back to 80x24.
    QTest::newRow("no_size_gives_80x24")
        << -1 << 0 << 0 << 0 << QStringLiteral("pty xterm-256color 80 24");
    QTest::newRow("design_view_ignores_resize")
        << 0 << 0 << 100 << 30 << QStringLiteral("pty xterm 80 24");
}

void TestSshThread::pty_request_carries_terminal() {
    QFETCH(int, cols);
    QFETCH(int, rows);
    QFETCH(int, resize_cols);
    QFETCH(int, resize_rows);
    QFETCH(QString, expected);
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    auto worker = make_worker(fixture, false);
    Collector collected(worker.get());
    // Both calls come before start(), so the worker has the type and size when it requests the
    // PTY.
    if (cols != 0) worker->set_terminal(QStringLiteral("xterm-256color"), cols, rows);
    if (resize_cols != 0) worker->resize_terminal(resize_cols, resize_rows);
    worker->start();
    WAIT_VERIFY(worker->has_channel(), 20000);
    // The terminal is recorded as the shell starts, before it prints anything.
    worker->send_command(QStringLiteral("echo ready-$((3*3))"));
    WAIT_VERIFY(collected.output.contains(QLatin1String("ready-9")), 20000);
    QCOMPARE(_terminal_records(fixture), QStringList{expected});
    QVERIFY2(collected.errors.isEmpty(), qPrintable(collected.errors.join(QLatin1Char('|'))));
    worker->stop();
    QVERIFY(worker->wait(20000));
}

void TestSshThread::resize_sends_newest_size_data() {
    QTest::addColumn<bool>("while_shell_opens");
    QTest::newRow("shell_open") << false;
    QTest::newRow("while_shell_opens") << true;
}

// Several sizes in quick succession: the newest one reaches the server. While
// the shell opens (the server stalls right after the login) the worker cannot
// send any of them, so the older ones must never arrive at all.
void TestSshThread::resize_sends_newest_size() {
    QFETCH(bool, while_shell_opens);
    SshFixture::Options options;
    if (while_shell_opens) options.freeze_at = QStringLiteral("shell");
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")), options);
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    auto worker = make_worker(fixture, false);
    Collector collected(worker.get());
    worker->set_terminal(QStringLiteral("xterm-256color"), 80, 24);
    worker->start();
    if (while_shell_opens) {
        // The login is done but the shell is not open yet, so the sizes below reach a worker that
        // can only remember them.
        WAIT_VERIFY(fixture.records().contains(QStringLiteral("freeze shell")), 15000);
    } else {
        WAIT_VERIFY(worker->has_channel(), 20000);
    }
    worker->resize_terminal(100, 30);
    worker->resize_terminal(0, 50);  // a hidden view has no size: ignored
    worker->resize_terminal(110, 35);
    worker->resize_terminal(120, 40);
    // Lets the server go on once the sizes are stored. It has to happen soon, since a worker whose
    // server stays silent gives up after its step limit.
    if (while_shell_opens) QVERIFY(fixture.resume_self_frozen(10000));

    // The newest size is the last one the server has, as the PTY's own or
    // as a window change.
    const auto last_size = [&fixture] {
        // The last two fields are the size in both kinds of record: "pty xterm-256color 120 40"
        // and "window-change 120 40" each give "120 40".
        const QStringList terminal = _terminal_records(fixture);
        return terminal.isEmpty() ? QString() : terminal.last().section(QLatin1Char(' '), -2);
    };
    WAIT_COMPARE(last_size(), QStringLiteral("120 40"), 20000);
    // Nothing else arrives later, and a shell opened after a resize still
    // works.
    worker->send_command(QStringLiteral("echo resized-$((4*4))"));
    WAIT_VERIFY2(collected.output.contains(QLatin1String("resized-16")),
                 qPrintable((fixture.records() + collected.errors).join(QLatin1Char('|'))), 20000);
    // Read again after a full round trip through the shell, so an older size sent late would by
    // now be the last entry.
    const QStringList terminal = _terminal_records(fixture);
    QCOMPARE(terminal.last().section(QLatin1Char(' '), -2), QStringLiteral("120 40"));
    for (const QString& line : terminal) {
        QVERIFY2(line.startsWith(QLatin1String("pty xterm-256color ")) ||
                     line.startsWith(QLatin1String("window-change ")),
                 qPrintable(line));
        QVERIFY2(!line.endsWith(QLatin1String(" 0 50")), qPrintable(line));
        // With the shell already open, 100x30 and 110x35 may properly have been sent before the
        // newer size came, so they are ruled out only for the row in which nothing could be sent.
        if (while_shell_opens) {
            QVERIFY2(!line.endsWith(QLatin1String(" 100 30")), qPrintable(line));
            QVERIFY2(!line.endsWith(QLatin1String(" 110 35")), qPrintable(line));
        }
    }
    QCOMPARE(terminal.filter(QRegularExpression(QStringLiteral("^pty "))).size(), 1);
    QVERIFY2(collected.errors.isEmpty(), qPrintable(collected.errors.join(QLatin1Char('|'))));
    // Nothing failed: the console has only the line about the recorded host key.
    const QStringList failures =
        m_console.filter(QRegularExpression(QStringLiteral("^(?!\\[系统\\] 首次连接 )")));
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('|'))));
    worker->stop();
    QVERIFY(worker->wait(20000));
}

// Bytes that are not UTF-8: the design's view drops them, the terminal view
// shows one U+FFFD per invalid sequence; a character cut by a read still
// arrives whole in both.
void TestSshThread::invalid_utf8_by_view_data() {
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QString>("expected");
    QTest::newRow("design_view_drops") << false << QStringLiteral("<a---b>");
    // \377 and \200 are each invalid alone and give one mark apiece; \344\270 is the start of a
    // single three-byte character and gives one mark for both bytes. Dropping them all leaves just
    // the three hyphens of the other row.
    QTest::newRow("terminal_view_replaces") << true << QStringLiteral("<a-\uFFFD\uFFFD-\uFFFD-b>");
}

void TestSshThread::invalid_utf8_by_view() {
    QFETCH(bool, terminal);
    QFETCH(QString, expected);
    SshFixture fixture(m_dir->filePath(QStringLiteral("server")));
    QVERIFY2(fixture.started(), qPrintable(fixture.start_error()));
    auto worker = make_worker(fixture, false);
    Collector collected(worker.get());
    // Setting a terminal changes more than the PTY request: it also makes the worker replace
    // invalid bytes instead of dropping them.
    if (terminal) worker->set_terminal(QStringLiteral("xterm-256color"), 80, 24);
    worker->start();
    WAIT_VERIFY(worker->has_channel(), 20000);
    // \377 and a lone continuation byte, then a three-byte character cut
    // short by the next one; 40000 bytes of 中 after it get cut by reads of
    // either size.
    worker->send_command(QStringLiteral(
        "printf '<a-\\377\\200-\\344\\270-b>\\n'; yes 中 | head -n 20000 | tr -d '\\n'; "
        "echo; echo end-$((5*5))"));
    WAIT_VERIFY(collected.output.contains(QLatin1String("end-25")), 20000);
    // A terminal's line ends arrive as CR LF, as from a tty.
    QVERIFY2(collected.output.contains(expected + QLatin1String(terminal ? "\r\n" : "\n")),
             qPrintable(collected.output.left(80)));
    // The exact count is what reveals a character lost at a read boundary in the dropping view,
    // where no mark would be left behind.
    QCOMPARE(collected.output.count(QChar(0x4E2D)), 20000);
    // The three marks are those of the printf line, so none may come from the long run that is cut
    // by reads.
    QCOMPARE(collected.output.count(QChar(QChar::ReplacementCharacter)), terminal ? 3 : 0);
    worker->stop();
    QVERIFY(worker->wait(20000));
}

// The tests open no window, but queued signals still need an event loop; this main provides a core
// application and requires no display.
QTEST_GUILESS_MAIN(TestSshThread)
#include "test_ssh_thread.moc"

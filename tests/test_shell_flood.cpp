#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>

#include "app/custom_text_edit.h"
#include "app/ssh_client.h"
#include "common/dialogs.h"
#include "common/server_database.h"
#include "session/ssh_thread.h"
#include "support/ssh_fixture.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "support/wait_until.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

namespace {

// A flood far faster than any screen, wide characters included.
const QString kFlood = QStringLiteral("yes \"$(seq -s ' ' 1 45) 中文行\"");
// One read of the shell more than the bound: the worker stops after the read
// that reaches it.
constexpr qint64 kOneRead = 16 * 1024;
// The answers the view sends at once at most (one turn of parsing questions)
// beyond the bound on what waits.
constexpr qint64 kAnswerBatch = 256 * 1024;

// Counted on the worker's thread as it hands each piece over; shared, so a
// piece handed over while the test lets go of the worker counts harmlessly.
struct Counts {
    std::atomic<qint64> received{0};
    std::atomic<qint64> most_unshown{0};  // the backlog at its largest
};

std::shared_ptr<Counts> count_output(SSHThread* worker, QObject* context) {
    auto counts = std::make_shared<Counts>();
    QObject::connect(
        worker, &SSHThread::output_signal, context,
        [worker, counts](const QString& text) {
            counts->received += text.size();
            const qint64 unshown = worker->unshown();
            qint64 seen = counts->most_unshown.load();
            while (unshown > seen && !counts->most_unshown.compare_exchange_weak(seen, unshown)) {
            }
        },
        Qt::DirectConnection);
    return counts;
}

// A window busy most of the time (as with a slow screen): whatever the server's
// speed, the view falls behind.
class BusyWindow {
public:
    BusyWindow() {
        QObject::connect(&m_timer, &QTimer::timeout, [] { QThread::msleep(40); });
        m_timer.start(50);
    }
    void stop() { m_timer.stop(); }

private:
    QTimer m_timer;
};

}  // namespace

// A shell that prints faster than the view can show, against a server whose
// shell runs on a real terminal: the session stops reading while the view is
// behind, so what waits for the view stays bounded in both views, and a Ctrl+C
// brings the prompt back after a bounded amount of output, not after all the
// server could print meanwhile.
class ShellFloodTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void backlog_stays_bounded_data();
    void backlog_stays_bounded();
    void interrupt_shows_the_prompt_data();
    void interrupt_shows_the_prompt();
    void unread_answers_stay_bounded();

private:
    // Connects in the row's view and waits for the shell's prompt.
    void connect_shell(bool terminal_mode);
    void run(const QString& command) {
        m_window->command_input->setPlainText(command);
        m_window->send_command();
    }
    // Output the view has not shown yet.
    qint64 view_backlog() const {
        return m_window->showing_terminal_view() ? m_window->terminal_view()->pending_units()
                                                 : m_window->terminal()->queued_chars();
    }
    // Everything the view shows, all output taken in first.
    QString shown() const {
        if (!m_window->showing_terminal_view()) {
            m_window->terminal()->flush_output();
            return m_window->terminal()->toPlainText();
        }
        m_window->terminal_view()->flush();
        return m_window->terminal_view()->all_text();
    }
    void interrupt() {
        if (m_window->showing_terminal_view()) {
            QTest::keyClick(m_window->terminal_view(), Qt::Key_C, Qt::ControlModifier);
        } else {
            QString error;
            QVERIFY2(m_window->ssh_thread()->write_shell("\x03", &error), qPrintable(error));
        }
    }

    QTemporaryDir m_fixture_root;
    QScopedPointer<SshFixture> m_ssh;
    QScopedPointer<TestHome> m_home;
    QScopedPointer<SSHClient> m_window;
};

void ShellFloodTest::initTestCase() {
    Dialogs::set_test_mode(true);
    SshFixture::Options options;
    options.tty = true;
    options.lifetime_seconds = 600;
    m_ssh.reset(new SshFixture(m_fixture_root.path(), options));
    QVERIFY2(m_ssh->started(), qPrintable(m_ssh->start_error()));
}

void ShellFloodTest::init() {
    reset_database_registry();
    m_home.reset(new TestHome);
    write_test_config(*m_home);
    m_window.reset(new SSHClient(m_home->paths()));
    m_window->resize(1000, 700);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.data()));
    Dialogs::reset();
}

void ShellFloodTest::cleanup() {
    m_window.reset();
    m_home.reset();
    Dialogs::reset();
}

void ShellFloodTest::connect_shell(bool terminal_mode) {
    m_window->set_terminal_mode(terminal_mode);
    m_window->connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                                       QString::fromLatin1(SshFixture::kUser), m_ssh->port(),
                                       QString::fromLatin1(SshFixture::kPassword)});
    WAIT_VERIFY(m_window->ssh_thread() && m_window->ssh_thread()->has_channel(), 30000);
    QCOMPARE(m_window->showing_terminal_view(), terminal_mode);
    run(QStringLiteral("echo ready-$((6*7))"));
    WAIT_VERIFY(shown().contains(QStringLiteral("ready-42")), 30000);
}

void ShellFloodTest::backlog_stays_bounded_data() {
    QTest::addColumn<bool>("terminal_mode");
    QTest::newRow("terminal view") << true;
    QTest::newRow("text view") << false;
}

void ShellFloodTest::backlog_stays_bounded() {
    QFETCH(bool, terminal_mode);
    connect_shell(terminal_mode);
    SSHThread* worker = m_window->ssh_thread();
    const std::shared_ptr<Counts> counts = count_output(worker, this);
    qint64 most_in_view = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this,
            [&] { most_in_view = std::max(most_in_view, view_backlog()); });
    sampler.start(5);

    BusyWindow busy;
    run(kFlood);
    // Many times the bound goes through the view while it is never behind by
    // more than the bound.
    WAIT_VERIFY(counts->received.load() > 16 * SSHThread::kMaxUnshown, 120000);
    busy.stop();
    sampler.stop();
    QVERIFY2(counts->most_unshown.load() <= SSHThread::kMaxUnshown + kOneRead,
             qPrintable(QString::number(counts->most_unshown.load())));
    QVERIFY2(most_in_view <= SSHThread::kMaxUnshown + kOneRead,
             qPrintable(QString::number(most_in_view)));
    QVERIFY(most_in_view > 0);
    interrupt();
    QVERIFY(Dialogs::shown().isEmpty());
}

void ShellFloodTest::interrupt_shows_the_prompt_data() {
    QTest::addColumn<bool>("terminal_mode");
    QTest::newRow("terminal view") << true;
    QTest::newRow("text view") << false;
}

void ShellFloodTest::interrupt_shows_the_prompt() {
    QFETCH(bool, terminal_mode);
    connect_shell(terminal_mode);
    SSHThread* worker = m_window->ssh_thread();
    const std::shared_ptr<Counts> counts = count_output(worker, this);
    BusyWindow busy;
    run(kFlood);
    WAIT_VERIFY(counts->received.load() > 8 * SSHThread::kMaxUnshown, 120000);
    busy.stop();

    // What the view still had to show, and what was on its way, is all that
    // comes before the prompt: the server was held back.
    const qint64 behind = worker->unshown();
    const qint64 before = counts->received.load();
    QElapsedTimer clock;
    clock.start();
    interrupt();
    run(QStringLiteral("echo after-$((6*7))"));
    WAIT_VERIFY(shown().contains(QStringLiteral("after-42")), 120000);
    const qint64 after = counts->received.load() - before;
    qInfo("prompt after %lld ms: %lld units were behind in the view, %lld arrived after Ctrl+C",
          static_cast<long long>(clock.elapsed()), static_cast<long long>(behind),
          static_cast<long long>(after));
    QVERIFY(behind <= SSHThread::kMaxUnshown + kOneRead);
    // libssh's window (at most 4 MiB plus its own 1.28 MB) and the server's
    // buffers hold the rest.
    QVERIFY2(after <= 8 * 1024 * 1024, qPrintable(QString::number(after)));
    QVERIFY(Dialogs::shown().isEmpty());
}

// A server that never reads and asks the terminal's attributes over and over:
// our answers wait for its window, and from the bound on the session stops
// reading it and drops answers, never what the user types, which arrives
// whole and in order once the server reads again.
void ShellFloodTest::unread_answers_stay_bounded() {
    QTemporaryDir root;
    SshFixture::Options options;
    options.flood_queries = true;
    options.lifetime_seconds = 300;
    SshFixture server(root.path(), options);
    QVERIFY2(server.started(), qPrintable(server.start_error()));
    m_window->set_terminal_mode(true);
    m_window->connect_ssh(ServerRecord{QStringLiteral("测试服务器"), QStringLiteral("127.0.0.1"),
                                       QString::fromLatin1(SshFixture::kUser), server.port(),
                                       QString::fromLatin1(SshFixture::kPassword)});
    WAIT_VERIFY(m_window->ssh_thread() && m_window->ssh_thread()->has_channel(), 30000);
    SSHThread* worker = m_window->ssh_thread();
    TerminalView* view = m_window->terminal_view();
    const std::shared_ptr<Counts> counts = count_output(worker, this);
    qint64 most_pending = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this,
            [&] { most_pending = std::max(most_pending, worker->pending_writes()); });
    sampler.start(5);

    // The server's window for us closes (2 MiB of answers) and answers wait.
    WAIT_VERIFY(server.records().contains(QStringLiteral("window closed")), 120000);
    WAIT_VERIFY(worker->pending_writes() >= SSHThread::kMaxPendingWrites, 60000);
    QTest::keyClicks(view, "typed-1 ");
    // Everything read is parsed and answered (or dropped): the session reads
    // no more, though keys wake it.
    const auto settled = [&] { return view->pending_units() == 0 && worker->unshown() == 0; };
    WAIT_VERIFY(settled(), 60000);
    const qint64 received = counts->received.load();
    const qint64 pending = worker->pending_writes();
    QTest::keyClicks(view, "typed-2");
    WAIT_COMPARE(worker->pending_writes(), pending + 7, 30000);
    WAIT_VERIFY(settled(), 60000);
    QCOMPARE(counts->received.load(), received);
    sampler.stop();
    QVERIFY2(most_pending <= SSHThread::kMaxPendingWrites + kAnswerBatch,
             qPrintable(QString::number(most_pending)));

    // The server reads again: the keys come after the answers that waited,
    // whole and in order.
    QFile gate(root.filePath(QStringLiteral("gate")));
    QVERIFY(gate.open(QIODevice::WriteOnly));
    gate.close();
    QFile received_file(root.filePath(QStringLiteral("received")));
    const auto typed = [&] {
        if (!received_file.open(QIODevice::ReadOnly)) return QByteArray();
        QByteArray bytes = received_file.readAll();
        received_file.close();
        return QString::fromLatin1(bytes)
            .remove(QRegularExpression(QStringLiteral("\\x1b\\[>[0-9;]*c")))
            .toLatin1();
    };
    WAIT_COMPARE(typed(), QByteArray("typed-1 typed-2"), 60000);
    WAIT_COMPARE(worker->pending_writes(), qint64(0), 30000);
    QVERIFY(Dialogs::shown().isEmpty());
}

QTEST_MAIN(ShellFloodTest)
#include "test_shell_flood.moc"

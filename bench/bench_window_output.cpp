// The main window under session output, offscreen: the real SSHClient with a
// temporary home, connected to an SSH server (bench/local_sshd.sh) the way the
// server manager connects it. Prints one line of figures; asserts nothing.
//
//   bench_window_output --mode flood [--count N]   `seq 1 N` typed into the command box:
//       display_s  = Return pressed -> the line "N" is in the terminal view
//       arrived_s  = Return pressed -> the window thread took the last piece of output
//       max_gap_ms = the longest the event loop went without serving a 10 ms timer
//                    while the output streamed (a responsive window stays near 10)
//       rss_before_mb / rss_after_mb = VmRSS of the connected, idle window / after it all
//   bench_window_output --mode idle [--seconds S]   a connected, idle session:
//       cpu_pct = CPU time (user + sys) of the whole process over S seconds, in % of one core
//   bench_window_output --mode local [--count N]    no server: the same `seq` lines, as a
//       pty delivers them, fed in 1 KiB chunks through the window's output path (for profiling)
//   bench_window_output --terminal --mode memory [--count N]   terminal mode, the view 200
//       columns wide: N lines (default 12000) of 200 characters in ten colours each, then
//       rss_mb = VmRSS with the scrollback full (scrollback = lines it holds)
//   bench_window_output --terminal --mode redraw [--seconds S]  `top -d 0.1` for S seconds
//       (default 10), full-screen repaints: max_gap_ms as in flood; lag_s = how long after top
//       ended its exit and the next line were shown (a view that keeps up stays near 0)
//   bench_window_output --mode interrupt [--seconds S] [--command C]   a flood faster than
//       any screen (C, default `yes "$(seq -s ' ' 1 45) 中文行"`) for S seconds (default 30),
//       then Ctrl+C and a command printing a marker: rss_max_mb = the largest VmRSS sampled
//       every 100 ms during the flood, interrupt_s = Ctrl+C -> the marker shown
//   bench_window_output --mode tabs [--sessions N] [--seconds S]   N sessions (default 10) on
//       tabs, each connected and idle: rss_idle_mb = VmRSS of the window without a session,
//       rss_per_session_mb = what each session added, cpu_pct = CPU of the whole process over S
//       seconds (default 30) in % of one core, switch_max_gap_ms = the longest the event loop
//       went without serving a 10 ms timer while the tabs were switched every 50 ms, round
//       and round (each switch shows another page's view), switch_ms_max = the longest single
//       switch (setting the tab and painting the window)
//   bench_window_output --mode tabs-shot --shot FILE   three sessions on tabs, a command run in
//       each; the window (1200 x 600) is saved to FILE
//   bench_window_output --terminal --mode screenshot --shot FILE   `echo 中文测试`, then
//       `top -c` (colours on, a process named in Chinese on its list) typed into the terminal
//       view; after a few seconds the window is saved to FILE
//
// --terminal: the window in terminal mode (the terminal view instead of the text
// view); the figures are the same, read from the terminal view's lines.
//
// Server options as in the other SSH benchmarks (KORVEL_SSHD_HOST, _PORT, _USER, _PASSWORD).
#include <sys/resource.h>
#include <time.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>
#include <cstdio>

#include <QTabWidget>

#include "app/custom_text_edit.h"
#include "app/session_page.h"
#include "app/ssh_client.h"
#include "bench_common.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "session/ssh_thread.h"
#include "support/test_home.h"
#include "support/test_window.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

namespace {

double rss_mb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// Runs the event loop until done() holds or timeout_ms pass; false on time-out.
template <typename Done>
bool wait_for(Done done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    QTimer wake;  // wakes the loop to look again and for the time-out
    wake.start(20);
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop for ms with nothing of our own waking it.
void idle_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Whether one of the last few paragraphs of the view is exactly line.
bool view_has_line_near_end(const QTextDocument* document, const QString& line) {
    QTextBlock block = document->lastBlock();
    for (int i = 0; i < 4 && block.isValid(); ++i, block = block.previous()) {
        QString text = block.text();
        while (text.endsWith('\r')) text.chop(1);
        if (text == line) return true;
    }
    return false;
}

// Whether one of the few lines above the cursor of the terminal view, the
// scrollback's newest included, is exactly line.
bool terminal_has_line_near_cursor(const TerminalView* view, const QString& line) {
    const TerminalEmulator* emulator = view->emulator();
    const int cursor_line = emulator->scrollback_size() + emulator->cursor().y();
    for (int i = cursor_line; i >= 0 && i > cursor_line - 5; --i) {
        QString text = view->line(i).text;
        while (text.endsWith(QLatin1Char(' '))) text.chop(1);
        if (text == line) return true;
    }
    return false;
}

// Something that changes whenever the shown view does (for "gone quiet").
qint64 view_signature(const SSHClient& window) {
    if (!window.showing_terminal_view()) return window.terminal()->document()->characterCount();
    const TerminalEmulator* emulator = window.terminal_view()->emulator();
    return static_cast<qint64>(emulator->lines_pushed()) * 100000 +
           qHash(emulator->screen_text()) % 100000;
}

bool view_has_prompt(const SSHClient& window) {
    if (!window.showing_terminal_view())
        return window.terminal()->document()->characterCount() > Terminal::prompt.size() + 2;
    return !window.terminal_view()->emulator()->screen_text().trimmed().isEmpty();
}

// The largest interval between two firings of a 10 ms timer.
class GapMeter {
public:
    GapMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { _tick(); });
    }
    void start() {
        m_clock.start();
        m_last_ns = 0;
        m_last_cpu_ns = thread_cpu_ns();
        m_timer.start();
    }
    void stop() {
        m_timer.stop();
        _tick();  // the stretch since the last firing counts too
    }
    double max_ms() const { return m_max_ns / 1e6; }
    // The window thread's own CPU time during that longest gap: far below the
    // gap, the thread was waiting for a core rather than working.
    double max_gap_cpu_ms() const { return m_max_cpu_ns / 1e6; }

private:
    static qint64 thread_cpu_ns() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }
    void _tick() {
        const qint64 now = m_clock.nsecsElapsed();
        const qint64 cpu = thread_cpu_ns();
        if (now - m_last_ns > m_max_ns) {
            m_max_ns = now - m_last_ns;
            m_max_cpu_ns = cpu - m_last_cpu_ns;
        }
        m_last_ns = now;
        m_last_cpu_ns = cpu;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last_ns = 0;
    qint64 m_max_ns = 0;
    qint64 m_last_cpu_ns = 0;
    qint64 m_max_cpu_ns = 0;
};

bool wait_quiet(const SSHClient& window, int quiet_ms, int timeout_ms);

// Connects the window and waits until the shell has printed its prompt and
// gone quiet.
bool connect_window(SSHClient& window, const ServerOptions& s, QString* error) {
    window.connect_ssh(ServerRecord{QStringLiteral("bench"), s.host, s.user, s.port, s.password});
    const auto ready = [&] { return window.ssh_thread() && window.ssh_thread()->has_channel(); };
    if (!wait_for(ready, 20000)) {
        *error = Dialogs::shown().isEmpty() ? QStringLiteral("no shell")
                                            : Dialogs::shown().first().text;
        return false;
    }
    const bool settled = wait_quiet(window, 500, 20000);
    if (!settled) *error = QStringLiteral("the shell printed no prompt");
    return settled;
}

// Runs the event loop until the view shows something and has not changed for
// quiet_ms; false after timeout_ms.
bool wait_quiet(const SSHClient& window, int quiet_ms, int timeout_ms) {
    QElapsedTimer quiet;
    quiet.start();
    qint64 last = -1;
    return wait_for(
        [&] {
            const qint64 signature = view_signature(window);
            if (signature != last) {
                last = signature;
                quiet.restart();
            }
            return view_has_prompt(window) && quiet.elapsed() > quiet_ms;
        },
        timeout_ms);
}

// Types text into the terminal view, a key at a time, as a user would; "\n"
// is Return.
void type_into_view(TerminalView* view, const QString& text) {
    for (const QChar ch : text) {
        if (ch == QLatin1Char('\n'))
            QTest::keyClick(view, Qt::Key_Return);
        else if (ch.unicode() < 0x80)
            QTest::keyClicks(view, QString(ch));
        else
            QTest::sendKeyEvent(QTest::Click, view, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

// The output `seq 1 count` gives through a pty, in the worker's 1 KiB pieces.
QStringList seq_chunks(qint64 count) {
    QStringList chunks;
    QString chunk;
    for (qint64 n = 1; n <= count; ++n) {
        chunk += QString::number(n) + QStringLiteral("\r\n");
        if (chunk.size() >= 1024) {
            chunks << chunk.left(1024);
            chunk = chunk.mid(1024);
        }
    }
    if (!chunk.isEmpty()) chunks << chunk;
    return chunks;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    set_console_sink([](const QString&) {});
    Dialogs::set_test_mode(true);

    QCommandLineParser parser;
    parser.addHelpOption();
    add_server_options(&parser);
    const QCommandLineOption mode_opt(
        "mode", "flood, idle, local, memory, redraw, interrupt, tabs, tabs-shot or screenshot",
        "mode", "flood");
    const QCommandLineOption sessions_opt("sessions", "tabs: sessions opened", "n", "10");
    const QCommandLineOption count_opt("count", "N in seq 1 N (memory: lines printed)", "n");
    const QCommandLineOption seconds_opt("seconds", "idle time measured (redraw: top's run)", "s");
    const QCommandLineOption timeout_opt("timeout", "seconds before giving up", "s", "300");
    const QCommandLineOption terminal_opt("terminal", "the window in terminal mode");
    const QCommandLineOption shot_opt("shot", "the screenshot's file", "file",
                                      "screenshot-terminal.png");
    const QCommandLineOption shell_shot_opt("shell-shot", "screenshot: the shell before top, too",
                                            "file");
    const QCommandLineOption command_opt("command", "interrupt: the flood's command", "command",
                                         QStringLiteral("yes \"$(seq -s ' ' 1 45) 中文行\""));
    parser.addOptions({mode_opt, count_opt, seconds_opt, timeout_opt, terminal_opt, shot_opt,
                       shell_shot_opt, command_opt, sessions_opt});
    parser.process(app);
    const ServerOptions s = read_server_options(parser);
    const QString mode = parser.value(mode_opt);
    const qint64 count = parser.isSet(count_opt)           ? parser.value(count_opt).toLongLong()
                         : mode == QLatin1String("memory") ? 12000
                                                           : 2000000;
    const int seconds = parser.isSet(seconds_opt)         ? parser.value(seconds_opt).toInt()
                        : mode == QLatin1String("redraw") ? 10
                                                          : 30;
    const int timeout_ms = parser.value(timeout_opt).toInt() * 1000;
    const bool terminal_mode = parser.isSet(terminal_opt);

    TestHome home;
    write_test_config(home);  // the catalogue points where nothing listens
    SSHClient window(home.paths());
    window.set_terminal_mode(terminal_mode);
    // The window at the size it opens with on a desktop (the offscreen
    // screen is smaller, and the window would be fitted to it).
    window.resize(mode == QLatin1String("screenshot") ? QSize(1100, 900) : QSize(1200, 600));
    window.show();
    QCoreApplication::processEvents();
    if (mode == QLatin1String("memory") && terminal_mode) {
        // 200 columns (before connecting, so the shell starts at that size):
        // widen the window by what the view lacks.
        TerminalView* view = window.terminal_view();
        for (int i = 0; i < 5 && view->columns() != 200; ++i) {
            window.resize(window.width() + (200 - view->columns()) * view->cell_size().width(),
                          window.height());
            QCoreApplication::processEvents();
        }
    }

    if (mode == QLatin1String("local")) {
        const QStringList chunks = seq_chunks(count);
        const QString last = QString::number(count);
        GapMeter gaps;
        QElapsedTimer timer;
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        timer.start();
        gaps.start();
        // Queued one by one as the worker's signal delivers them, 32 KiB per
        // turn of the event loop.
        int next = 0;
        QTimer feeder;
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            for (int i = 0; i < 32 && next < chunks.size(); ++i, ++next) {
                const QString chunk = chunks.at(next);
                QMetaObject::invokeMethod(
                    &window, [&window, chunk] { window.handle_terminal_output(chunk); },
                    Qt::QueuedConnection);
            }
            if (next == chunks.size()) feeder.stop();
        });
        feeder.start(0);
        const bool done = wait_for(
            [&] { return view_has_line_near_end(window.terminal()->document(), last); },
            timeout_ms);
        const double elapsed = timer.nsecsElapsed() / 1e9;
        gaps.stop();
        if (terminal_mode) {
            std::fprintf(stderr, "--mode local measures the text view only\n");
            return 2;
        }
        std::printf("mode=local count=%lld display_s=%.3f max_gap_ms=%.1f gap_cpu_ms=%.1f cpu_s=%.3f "
                    "rss_mb=%.1f blocks=%d complete=%s\n",
                    static_cast<long long>(count), elapsed, gaps.max_ms(),
                    gaps.max_gap_cpu_ms(), cpu_seconds(RUSAGE_SELF) - cpu_before, rss_mb(),
                    window.terminal()->document()->blockCount(), done ? "yes" : "no");
        return done ? 0 : 1;
    }

    if (s.user.isEmpty() || s.password.isEmpty() || s.port <= 0) {
        std::fprintf(stderr, "need --user, a password and a port (see --help)\n");
        return 2;
    }
    if (mode == QLatin1String("tabs") || mode == QLatin1String("tabs-shot")) {
        const bool shot = mode == QLatin1String("tabs-shot");
        const int sessions = shot ? 3 : qBound(1, parser.value(sessions_opt).toInt(), 20);
        const QStringList names = {QStringLiteral("web-01（上海）"), QStringLiteral("db-primary"),
                                   QStringLiteral("备份服务器")};
        if (shot) window.resize(1200, 600);
        idle_for(1000);
        const double rss_idle = rss_mb();
        for (int i = 0; i < sessions; ++i) {
            const QString name = shot ? names.at(i) : QStringLiteral("bench-%1").arg(i + 1);
            window.connect_ssh(ServerRecord{name, s.host, s.user, s.port, s.password});
            if (!wait_for([&] { return window.pages().size() == i + 1 &&
                                       window.current_page()->connected(); },
                          20000) ||
                !wait_quiet(window, 300, 20000)) {
                std::fprintf(stderr, "session %d: no shell\n", i + 1);
                return 1;
            }
        }
        if (shot) {
            const QStringList commands = {
                QStringLiteral("uname -srm; uptime"), QStringLiteral("df -h / | tail -1; free -m"),
                QStringLiteral("ls -la --color=always /etc | head -8")};
            for (int i = 0; i < sessions; ++i) {
                window.session_tabs->setCurrentIndex(i);
                window.command_input->setPlainText(commands.at(i));
                QTest::keyClick(window.command_input, Qt::Key_Return);
                wait_quiet(window, 500, 10000);
            }
            // The first tab in front; output arriving behind it marks the last.
            window.session_tabs->setCurrentIndex(0);
            window.pages().last()->send_command(QStringLiteral("date"));
            idle_for(1500);
            const QString file = parser.value(shot_opt);
            const bool saved = window.grab().save(file);
            std::printf("mode=tabs-shot sessions=%d saved=%s\n", sessions,
                        saved ? qPrintable(file) : "no");
            return saved ? 0 : 1;
        }
        idle_for(3000);
        const double rss_all = rss_mb();
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        QElapsedTimer wall;
        wall.start();
        idle_for(seconds * 1000);
        const double cpu_pct = 100.0 * (cpu_seconds(RUSAGE_SELF) - cpu_before) / (wall.nsecsElapsed() / 1e9);
        // Round and round the tabs, a switch every 50 ms.
        GapMeter gaps;
        double switch_max_ms = 0;
        int switches = 0;
        QTimer switcher;
        QObject::connect(&switcher, &QTimer::timeout, [&] {
            QElapsedTimer one;
            one.start();
            window.session_tabs->setCurrentIndex((window.session_tabs->currentIndex() + 1) %
                                                 window.session_tabs->count());
            window.repaint();
            switch_max_ms = std::max(switch_max_ms, one.nsecsElapsed() / 1e6);
            ++switches;
        });
        gaps.start();
        switcher.start(50);
        wait_for([&] { return switches >= 4 * sessions; }, 60000);
        switcher.stop();
        gaps.stop();
        std::printf(
            "mode=tabs view=%s sessions=%d rss_idle_mb=%.1f rss_all_mb=%.1f "
            "rss_per_session_mb=%.2f seconds=%d cpu_pct=%.3f switches=%d switch_max_gap_ms=%.1f "
            "switch_ms_max=%.1f\n",
            terminal_mode ? "terminal" : "text", sessions, rss_idle, rss_all,
            (rss_all - rss_idle) / sessions, seconds, cpu_pct, switches, gaps.max_ms(),
            switch_max_ms);
        return 0;
    }

    QString error;
    if (!connect_window(window, s, &error)) {
        std::fprintf(stderr, "connect: %s\n", qPrintable(error));
        return 1;
    }

    if (mode == QLatin1String("idle")) {
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        QElapsedTimer timer;
        timer.start();
        idle_for(seconds * 1000);
        const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
        const double wall = timer.nsecsElapsed() / 1e9;
        std::printf("mode=idle view=%s seconds=%.1f cpu_s=%.4f cpu_pct=%.3f rss_mb=%.1f\n",
                    terminal_mode ? "terminal" : "text", wall, cpu, 100.0 * cpu / wall, rss_mb());
        return 0;
    }

    // The marker a command prints when it is done: written so that the
    // command line itself (echoed by the shell) does not hold it.
    const QString marker = QStringLiteral("__DONE_42__");
    const QString print_marker = QStringLiteral("echo __DONE_$((6*7))__");
    const auto marker_shown = [&] {
        return terminal_mode ? terminal_has_line_near_cursor(window.terminal_view(), marker)
                             : view_has_line_near_end(window.terminal()->document(), marker);
    };

    if (mode == QLatin1String("memory")) {
        if (!terminal_mode) {
            std::fprintf(stderr, "--mode memory measures the terminal view (--terminal)\n");
            return 2;
        }
        const int cols = window.terminal_view()->columns();
        const double rss_before = rss_mb();
        // count lines of ten 20-character fields, each in its own colour.
        window.command_input->setPlainText(
            QStringLiteral("awk 'BEGIN { for (i = 1; i <= %1; i++) { l = \"\"; "
                           "for (j = 0; j < 10; j++) l = l sprintf(\"\\033[3%dm%-20s\", "
                           "(i + j) % 8, sprintf(\"%d.%d\", i, j)); "
                           "print l \"\\033[0m\" } }'; %2")
                .arg(count)
                .arg(print_marker));
        QTest::keyClick(window.command_input, Qt::Key_Return);
        const bool done = wait_for(marker_shown, timeout_ms);
        idle_for(500);
        const TerminalEmulator* emulator = window.terminal_view()->emulator();
        std::printf(
            "mode=memory cols=%d lines=%lld rss_before_mb=%.1f rss_mb=%.1f scrollback=%d "
            "complete=%s\n",
            cols, static_cast<long long>(count), rss_before, rss_mb(), emulator->scrollback_size(),
            done ? "yes" : "no");
        window.disconnect_server();
        return done && cols == 200 ? 0 : 1;
    }

    if (mode == QLatin1String("redraw")) {
        GapMeter gaps;
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        window.command_input->setPlainText(
            QStringLiteral("timeout %1 top -d 0.1; %2").arg(seconds).arg(print_marker));
        QElapsedTimer timer;
        timer.start();
        gaps.start();
        QTest::keyClick(window.command_input, Qt::Key_Return);
        const bool done = wait_for(marker_shown, timeout_ms);
        const double elapsed = timer.nsecsElapsed() / 1e9;
        gaps.stop();
        std::printf(
            "mode=redraw view=%s cols=%d rows=%d seconds=%d shown_s=%.3f lag_s=%.3f "
            "max_gap_ms=%.1f gap_cpu_ms=%.1f cpu_s=%.3f complete=%s\n",
            terminal_mode ? "terminal" : "text", window.terminal_view()->columns(),
            window.terminal_view()->screen_rows(), seconds, elapsed, elapsed - seconds,
            gaps.max_ms(), gaps.max_gap_cpu_ms(), cpu_seconds(RUSAGE_SELF) - cpu_before,
            done ? "yes" : "no");
        window.disconnect_server();
        return done ? 0 : 1;
    }

    if (mode == QLatin1String("interrupt")) {
        // Typed as a user types: into the terminal view, or the command box.
        const auto type_line = [&](const QString& line) {
            if (terminal_mode) {
                type_into_view(window.terminal_view(), line + QLatin1Char('\n'));
            } else {
                window.command_input->setPlainText(line);
                QTest::keyClick(window.command_input, Qt::Key_Return);
            }
        };
        if (terminal_mode) window.terminal_view()->setFocus();
        const double rss_before = rss_mb();
        double rss_max = rss_before;
        type_line(parser.value(command_opt));
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout,
                         [&] { rss_max = std::max(rss_max, rss_mb()); });
        sampler.start(100);
        idle_for(seconds * 1000);
        QElapsedTimer timer;
        timer.start();
        QString error;
        if (terminal_mode)
            QTest::keyClick(window.terminal_view(), Qt::Key_C, Qt::ControlModifier);
        else if (window.ssh_thread())
            window.ssh_thread()->write_shell(QByteArray("\x03"), &error);
        type_line(print_marker);
        const bool done = wait_for(marker_shown, timeout_ms);
        const double interrupt_s = timer.nsecsElapsed() / 1e9;
        sampler.stop();
        std::printf(
            "mode=interrupt view=%s seconds=%d rss_before_mb=%.1f rss_max_mb=%.1f "
            "rss_end_mb=%.1f interrupt_s=%.3f complete=%s\n",
            terminal_mode ? "terminal" : "text", seconds, rss_before, rss_max, rss_mb(),
            done ? interrupt_s : -1.0, done ? "yes" : "no");
        window.disconnect_server();
        return done ? 0 : 1;
    }

    if (mode == QLatin1String("screenshot")) {
        if (!terminal_mode) {
            std::fprintf(stderr, "--mode screenshot shows the terminal view (--terminal)\n");
            return 2;
        }
        TerminalView* view = window.terminal_view();
        view->setFocus();
        // A process named in Chinese, so top's list (full command lines) shows
        // wide characters too; it ends with the session.
        type_into_view(view, QStringLiteral("echo 中文测试: 终端模式\n"));
        wait_quiet(window, 300, 5000);
        if (parser.isSet(shell_shot_opt)) window.grab().save(parser.value(shell_shot_opt));
        type_into_view(view, QStringLiteral("(exec -a 中文测试 sleep 300 &); "
                                            "LANG=C.UTF-8 top -c -u $USER\n"));
        wait_quiet(window, 1500, 10000);
        type_into_view(view, QStringLiteral("z"));  // top's colours
        idle_for(2500);
        const QString shot = parser.value(shot_opt);
        const bool saved = window.grab().save(shot);
        std::printf("mode=screenshot cols=%d rows=%d saved=%s\n", view->columns(),
                    view->screen_rows(), saved ? qPrintable(shot) : "no");
        type_into_view(view, QStringLiteral("q"));
        window.disconnect_server();
        return saved ? 0 : 1;
    }

    const double rss_before = rss_mb();
    const QString last = QString::number(count);
    QTextDocument* document = window.terminal()->document();
    QElapsedTimer timer;
    qint64 done_ns = -1;
    QObject::connect(document, &QTextDocument::contentsChanged, [&] {
        if (done_ns < 0 && view_has_line_near_end(document, last)) done_ns = timer.nsecsElapsed();
    });
    // The terminal view: looked at after every turn of the event loop (the
    // view parses in slices, so the line is there at the end of one).
    const auto terminal_done = [&] {
        if (done_ns < 0 && terminal_has_line_near_cursor(window.terminal_view(), last))
            done_ns = timer.nsecsElapsed();
        return done_ns >= 0;
    };
    // When the window thread took the last piece of output from the worker:
    // what comes after it is the view's own work.
    qint64 arrived_ns = -1;
    QObject::connect(window.ssh_thread(), &SSHThread::output_signal, &window,
                     [&] { arrived_ns = timer.nsecsElapsed(); });
    GapMeter gaps;
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    window.command_input->setPlainText(QStringLiteral("seq 1 %1").arg(count));
    timer.start();
    gaps.start();
    QTest::keyClick(window.command_input, Qt::Key_Return);
    const bool done = terminal_mode ? wait_for(terminal_done, timeout_ms)
                                    : wait_for([&] { return done_ns >= 0; }, timeout_ms);
    gaps.stop();
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    // Let the view settle (a last paint) before reading the memory.
    idle_for(300);
    std::printf(
        "mode=flood view=%s count=%lld display_s=%.3f arrived_s=%.3f max_gap_ms=%.1f "
        "gap_cpu_ms=%.1f "
        "cpu_s=%.3f rss_before_mb=%.1f rss_after_mb=%.1f blocks=%d complete=%s\n",
        terminal_mode ? "terminal" : "text", static_cast<long long>(count),
        done ? done_ns / 1e9 : -1.0, arrived_ns / 1e9, gaps.max_ms(), gaps.max_gap_cpu_ms(), cpu, rss_before,
        rss_mb(), terminal_mode ? window.terminal_view()->line_count() : document->blockCount(),
        done ? "yes" : "no");
    window.disconnect_server();
    return done ? 0 : 1;
}

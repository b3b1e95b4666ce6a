// Receiving a flood of shell output: `seq 1 N` in an interactive shell, read
// through the session worker (SSHThread) or, for comparison, through OpenSSH's
// `ssh -tt`, directly or through a jump host (the same server). Both clients are
// timed the same way: from the moment the command is written (once the shell has
// printed its prompt) until the end marker has arrived. Prints one line of
// timings; asserts nothing. bench/run_shell_bench.sh runs it against a
// throwaway local sshd.
//
//   bench_shell_output [--client worker|openssh] [--jump] [--host H] [--port P]
//                      [--user U] [--password PW] [--count N] [--timeout S]
//
// Host, port, user and password default to KORVEL_SSHD_HOST, _PORT, _USER and
// _PASSWORD (as printed by bench/local_sshd.sh start); prefer the environment for
// the password, since arguments are visible to other users of the machine.
#include <sys/resource.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "bench_common.h"
#include "common/console.h"
#include "session/proxy_manager.h"
#include "session/ssh_thread.h"

namespace {

// The marker at the start of a line: the shell's echo of the typed command has
// it after "echo ", the command's own output right after the last number.
const QByteArray kMarker = QByteArrayLiteral("\n__DONE__");

struct Settings : ServerOptions {
    qint64 count = 2000000;
    int timeout_s = 300;
};

// What one run saw, in nanoseconds since the start of the run.
struct Run {
    QElapsedTimer clock;
    qint64 sent_ns = -1;
    qint64 done_ns = -1;
    qint64 bytes = 0;  // everything after the command was written
    QByteArray tail;   // the end of what came so far, for a marker cut in two
    QString error;

    // Counts a chunk; true once the marker has arrived.
    bool feed(const QByteArray& chunk) {
        if (sent_ns < 0) return false;
        bytes += chunk.size();
        QByteArray window = tail + chunk;
        if (window.contains(kMarker)) {
            done_ns = clock.nsecsElapsed();
            return true;
        }
        tail = window.right(kMarker.size() - 1);
        return false;
    }
};

// The bytes `seq 1 count` prints through a terminal (each line ends in "\r\n").
qint64 seq_bytes(qint64 count) {
    qint64 total = 0;
    for (qint64 low = 1, digits = 1; low <= count; low *= 10, ++digits) {
        const qint64 high = std::min(count, low * 10 - 1);
        total += (high - low + 1) * (digits + 2);
    }
    return total;
}

QString command_for(const Settings& s) {
    return QStringLiteral("seq 1 %1; echo __DONE__").arg(s.count);
}

void run_worker(const Settings& s, const QString& known_hosts, Run* run) {
    std::unique_ptr<ProxyManager> proxy;
    std::shared_ptr<SshChannel> tunnel;
    if (s.jump) {
        tunnel = open_jump_tunnel(s, known_hosts, &proxy, &run->error);
        if (!tunnel) return;
    }

    SSHThread worker(s.host, s.port, s.user, s.password, tunnel, known_hosts);
    QObject::connect(&worker, &SSHThread::output_signal, qApp, [&](const QString& text) {
        if (run->sent_ns < 0) {
            // The first output is the shell's prompt: the shell is listening.
            if (!worker.has_channel()) return;
            worker.send_command(command_for(s));
            run->sent_ns = run->clock.nsecsElapsed();
            return;
        }
        if (run->feed(text.toUtf8())) QCoreApplication::quit();
    });
    QObject::connect(&worker, &SSHThread::error_signal, qApp, [&](const QString& text) {
        run->error = text;
        QCoreApplication::quit();
    });
    worker.start();
    QCoreApplication::exec();
    worker.stop();
    worker.wait();
    if (proxy) proxy->close();
}

void run_openssh(const Settings& s, const QTemporaryDir& dir, Run* run) {
    QProcess ssh;
    if (!prepare_openssh(s, dir, QStringLiteral("ssh"), QStringLiteral("-p"),
                         {QStringLiteral("-tt")}, {QStringLiteral("%1@%2").arg(s.user, s.host)},
                         &ssh, &run->error))
        return;

    QObject::connect(&ssh, &QProcess::readyReadStandardOutput, qApp, [&] {
        const QByteArray chunk = ssh.readAllStandardOutput();
        if (run->sent_ns < 0) {
            ssh.write((command_for(s) + QLatin1Char('\n')).toUtf8());
            run->sent_ns = run->clock.nsecsElapsed();
            return;
        }
        if (run->feed(chunk)) QCoreApplication::quit();
    });
    QObject::connect(&ssh, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), qApp,
                     [&](int code, QProcess::ExitStatus) {
                         if (run->done_ns < 0) {
                             run->error =
                                 QStringLiteral("ssh ended (exit %1) before the marker").arg(code);
                             QCoreApplication::quit();
                         }
                     });
    ssh.start();
    if (!ssh.waitForStarted(5000)) {
        run->error = QStringLiteral("cannot start %1: %2").arg(ssh.program(), ssh.errorString());
        return;
    }
    QCoreApplication::exec();
    if (ssh.state() != QProcess::NotRunning) {
        ssh.write("exit\n");
        ssh.closeWriteChannel();
        if (!ssh.waitForFinished(5000)) {
            ssh.kill();
            ssh.waitForFinished(2000);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    set_console_sink(
        [](const QString& line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times `seq 1 N` through a shell."));
    parser.addHelpOption();
    add_server_options(&parser);
    const QCommandLineOption count_opt(QStringLiteral("count"), QStringLiteral("N in seq 1 N"),
                                       QStringLiteral("n"), QStringLiteral("2000000"));
    const QCommandLineOption timeout_opt(QStringLiteral("timeout"),
                                         QStringLiteral("seconds before giving up"),
                                         QStringLiteral("s"), QStringLiteral("300"));
    parser.addOptions({count_opt, timeout_opt});
    parser.process(app);

    Settings s;
    static_cast<ServerOptions&>(s) = read_server_options(parser);
    s.count = parser.value(count_opt).toLongLong();
    s.timeout_s = parser.value(timeout_opt).toInt();
    if (s.user.isEmpty() || s.password.isEmpty() || s.port <= 0 || s.count <= 0) {
        std::fprintf(stderr, "need --user, a password, a port and a count (see --help)\n");
        return 2;
    }

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    Run run;
    QTimer::singleShot(s.timeout_s * 1000, &app, [&run] {
        run.error = QStringLiteral("timed out");
        QCoreApplication::quit();
    });
    run.clock.start();
    if (s.openssh)
        run_openssh(s, dir, &run);
    else
        run_worker(s, dir.filePath(QStringLiteral("known_hosts")), &run);

    const char* client = s.openssh ? "openssh" : "worker";
    const char* path = s.jump ? "jump" : "direct";
    if (run.done_ns < 0) {
        std::fprintf(stderr, "%s %s: %s\n", client, path,
                     qPrintable(run.error.isEmpty() ? QStringLiteral("no marker") : run.error));
        return 1;
    }
    const qint64 expected = seq_bytes(s.count);
    // cpu_s: the whole client side (worker threads and reader, or ssh, sshpass
    // and reader); self_cpu_s: this process alone.
    const double self_cpu = cpu_seconds(RUSAGE_SELF);
    std::printf(
        "client=%s path=%s login_s=%.3f receive_s=%.3f total_s=%.3f cpu_s=%.3f "
        "self_cpu_s=%.3f bytes=%lld complete=%s\n",
        client, path, run.sent_ns / 1e9, (run.done_ns - run.sent_ns) / 1e9, run.done_ns / 1e9,
        self_cpu + cpu_seconds(RUSAGE_CHILDREN), self_cpu, static_cast<long long>(run.bytes),
        run.bytes >= expected ? "yes" : "no");
    return run.bytes >= expected ? 0 : 1;
}

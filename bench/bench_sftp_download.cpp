// Downloading a directory tree over SFTP: through SftpTransfer on the session
// worker's connection (the worker keeps polling its shell meanwhile, as in the
// program) or, for comparison, with OpenSSH's `sftp -r`, directly or through a
// jump host (the same server). With --window the copy runs as the window runs
// it (a transfer thread behind the progress dialog, offscreen) and the line
// also gives the window thread's largest event-loop gap. Prints one line of
// timings; asserts nothing.
// bench/run_sftp_bench.sh runs it against a throwaway local sshd.
//
//   bench_sftp_download --remote DIR --local DIR [--client worker|openssh] [--jump] [--window]
//                       [--host H] [--port P] [--user U] [--password PW]
//
// The tree REMOTE ends up as LOCAL/<last part of REMOTE>. Host, port, user and
// password default to KORVEL_SSHD_HOST, _PORT, _USER and _PASSWORD (as printed
// by bench/local_sshd.sh start); prefer the environment for the password.
#include <sys/resource.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "bench_common.h"
#include "common/console.h"
#include "common/progress_dialog.h"
#include "session/proxy_manager.h"
#include "session/sftp_transfer.h"
#include "session/ssh_thread.h"

namespace {

struct Settings : ServerOptions {
    QString remote;
    QString local;
    bool window = false;
};

// The longest time the event loop went without turning while it runs.
class GapMeter {
public:
    GapMeter() {
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_largest = std::max(m_largest, m_clock.restart()); });
        m_clock.start();
        m_timer.start();
    }
    qint64 largest_ms() const { return m_largest; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_largest = 0;
};

struct Run {
    QElapsedTimer clock;
    qint64 max_gap_ms = -1;  // window: the event loop's largest gap during the copy
    qint64 login_ns = -1;    // worker: shell open
    qint64 done_ns = -1;
    int files = -1;  // worker: the count download_tree gave
    QString error;
};

void run_worker(const Settings& s, const QString& known_hosts, Run* run) {
    std::unique_ptr<ProxyManager> proxy;
    std::shared_ptr<SshChannel> tunnel;
    if (s.jump) {
        tunnel = open_jump_tunnel(s, known_hosts, &proxy, &run->error);
        if (!tunnel) return;
    }
    SSHThread worker(s.host, s.port, s.user, s.password, tunnel, known_hosts);
    QString failure;
    QObject::connect(&worker, &SSHThread::error_signal, qApp,
                     [&](const QString& text) { failure = text; });
    worker.start();
    while (!worker.has_channel() && failure.isEmpty() && worker.isRunning()) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    if (!worker.has_channel()) {
        run->error = failure.isEmpty() ? QStringLiteral("no shell") : failure;
    } else {
        run->login_ns = run->clock.nsecsElapsed();
        QString error;
        auto sftp = std::make_unique<SftpLink>(worker.ssh(), nullptr);
        if (!sftp->open(&error)) sftp.reset();
        LocalDir base = LocalDir::open_path(s.local, &error);
        LocalDir target;
        if (sftp && base.is_open())
            target = base.subdir(QFileInfo(s.remote).fileName().toUtf8(), &error);
        if (!sftp || !target.is_open()) {
            run->error = error;
        } else {
            if (s.window) {
                GapMeter meter;
                TransferProgress progress;
                ProgressDialog::run(nullptr, QStringLiteral("下载文件"), &progress, [&] {
                    run->files =
                        SftpTransfer(sftp.get(), &progress).download_tree(s.remote, target).files;
                });
                run->max_gap_ms = meter.largest_ms();
            } else {
                run->files = SftpTransfer(sftp.get()).download_tree(s.remote, target).files;
            }
            run->done_ns = run->clock.nsecsElapsed();
        }
        sftp.reset();
    }
    worker.stop();
    worker.wait();
    if (proxy) proxy->close();
}

void run_openssh(const Settings& s, const QTemporaryDir& dir, Run* run) {
    QProcess sftp;
    const QString source = QStringLiteral("%1@%2:%3").arg(s.user, s.host, s.remote);
    if (!prepare_openssh(s, dir, QStringLiteral("sftp"), QStringLiteral("-P"),
                         {QStringLiteral("-q"), QStringLiteral("-r")}, {source, s.local}, &sftp,
                         &run->error))
        return;
    sftp.setStandardOutputFile(QProcess::nullDevice());
    sftp.setStandardInputFile(QProcess::nullDevice());
    sftp.start();
    if (!sftp.waitForStarted(5000)) {
        run->error = QStringLiteral("cannot start %1: %2").arg(sftp.program(), sftp.errorString());
        return;
    }
    sftp.waitForFinished(-1);
    run->done_ns = run->clock.nsecsElapsed();
    if (sftp.exitStatus() != QProcess::NormalExit || sftp.exitCode() != 0)
        run->error = QStringLiteral("sftp exit %1").arg(sftp.exitCode());
}

}  // namespace

int main(int argc, char** argv) {
    // The window mode needs widgets; offscreen unless a display is chosen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    set_console_sink(
        [](const QString& line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times the download of a remote tree."));
    parser.addHelpOption();
    add_server_options(&parser);
    const QCommandLineOption remote_opt(QStringLiteral("remote"),
                                        QStringLiteral("remote directory to fetch"),
                                        QStringLiteral("dir"));
    const QCommandLineOption local_opt(QStringLiteral("local"),
                                       QStringLiteral("existing local directory to fetch into"),
                                       QStringLiteral("dir"));
    const QCommandLineOption window_opt(
        QStringLiteral("window"),
        QStringLiteral("copy behind the progress dialog, as the window does"));
    parser.addOptions({remote_opt, local_opt, window_opt});
    parser.process(app);

    Settings s;
    static_cast<ServerOptions&>(s) = read_server_options(parser);
    s.remote = parser.value(remote_opt);
    s.local = parser.value(local_opt);
    s.window = parser.isSet(window_opt);
    if (s.user.isEmpty() || s.password.isEmpty() || s.port <= 0 || s.remote.isEmpty() ||
        s.local.isEmpty()) {
        std::fprintf(stderr, "need --user, a password, a port, --remote and --local\n");
        return 2;
    }

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    Run run;
    run.clock.start();
    if (s.openssh)
        run_openssh(s, dir, &run);
    else
        run_worker(s, dir.filePath(QStringLiteral("known_hosts")), &run);

    const char* client = s.openssh ? "openssh" : s.window ? "window" : "worker";
    const char* path = s.jump ? "jump" : "direct";
    if (run.done_ns < 0 || !run.error.isEmpty()) {
        std::fprintf(stderr, "%s %s: %s\n", client, path, qPrintable(run.error));
        return 1;
    }
    // transfer_s: the worker's SFTP open and tree copy, login excluded (for
    // OpenSSH the whole run; the script subtracts its login separately).
    const double total = run.done_ns / 1e9;
    const double transfer = run.login_ns >= 0 ? (run.done_ns - run.login_ns) / 1e9 : total;
    std::printf(
        "client=%s path=%s total_s=%.3f transfer_s=%.3f cpu_s=%.3f files=%d max_gap_ms=%lld\n",
        client, path, total, transfer, cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN),
        run.files, static_cast<long long>(run.max_gap_ms));
    return 0;
}

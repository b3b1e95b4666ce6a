// Uploading over SFTP: one file, or every file of a flat folder one after
// another, through SftpUpload on the session worker's connection (the worker
// keeps polling its shell meanwhile, as in the program) or, for comparison,
// with OpenSSH's sftp (`put` for a file, `put -r` for a folder), directly or
// through a jump host. Prints one line of timings; asserts nothing.
// bench/run_wan_bench.sh runs it through a delaying relay.
//
//   bench_sftp_upload --local PATH --remote DIR [--client worker|openssh] [--jump]
//                     [--jump-port P] [--host H] [--port P] [--user U] [--password PW]
//
// A file PATH ends up as DIR/<its name>. A folder PATH ends up as DIR/<its
// name>/...: OpenSSH creates that folder; for the worker it must exist (the
// program uploads single files and makes no folders). Host, port, user and
// password default to KORVEL_SSHD_HOST, _PORT, _USER and _PASSWORD.
#include <sys/resource.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <memory>

#include "bench_common.h"
#include "common/console.h"
#include "session/proxy_manager.h"
#include "session/sftp_upload.h"
#include "session/ssh_thread.h"

namespace {

struct Settings : ServerOptions {
    QString local;
    QString remote;
};

struct Run {
    QElapsedTimer clock;
    qint64 login_ns = -1;  // worker: shell open
    qint64 done_ns = -1;
    int files = 0;
    qint64 bytes = 0;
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
        const QFileInfo local(s.local);
        QStringList sources;
        QString target_dir = s.remote;
        if (local.isDir()) {
            target_dir += QLatin1Char('/') + local.fileName();
            for (const QString& name : QDir(s.local).entryList(QDir::Files, QDir::Name))
                sources << QDir(s.local).filePath(name);
        } else {
            sources << s.local;
        }
        SftpUpload upload;
        for (const QString& source : sources) {
            QString error;
            const QString target = target_dir + QLatin1Char('/') + QFileInfo(source).fileName();
            if (!upload.upload(worker.ssh(), source, target, nullptr, nullptr, &error)) {
                run->error = QStringLiteral("%1: %2").arg(target, error);
                break;
            }
            ++run->files;
            run->bytes += QFileInfo(source).size();
        }
        if (run->error.isEmpty()) run->done_ns = run->clock.nsecsElapsed();
    }
    worker.stop();
    worker.wait();
    if (proxy) proxy->close();
}

void run_openssh(const Settings& s, const QTemporaryDir& dir, Run* run) {
    const QString batch = dir.filePath(QStringLiteral("commands"));
    QFile file(batch);
    if (!file.open(QIODevice::WriteOnly)) {
        run->error = QStringLiteral("cannot write %1").arg(batch);
        return;
    }
    const bool folder = QFileInfo(s.local).isDir();
    // Commands on standard input: `sftp -b` would switch password logins off.
    file.write(
        QStringLiteral("%1 \"%2\" \"%3/\"\n")
            .arg(folder ? QStringLiteral("put -r") : QStringLiteral("put"), s.local, s.remote)
            .toUtf8());
    file.close();
    QProcess sftp;
    const QString destination = QStringLiteral("%1@%2").arg(s.user, s.host);
    if (!prepare_openssh(s, dir, QStringLiteral("sftp"), QStringLiteral("-P"),
                         {QStringLiteral("-q")}, {destination}, &sftp, &run->error))
        return;
    sftp.setStandardOutputFile(QProcess::nullDevice());
    sftp.setStandardInputFile(batch);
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
    QCoreApplication app(argc, argv);
    set_console_sink(
        [](const QString& line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times an SFTP upload."));
    parser.addHelpOption();
    add_server_options(&parser);
    const QCommandLineOption local_opt(QStringLiteral("local"),
                                       QStringLiteral("local file or flat folder to upload"),
                                       QStringLiteral("path"));
    const QCommandLineOption remote_opt(QStringLiteral("remote"),
                                        QStringLiteral("existing remote directory"),
                                        QStringLiteral("dir"));
    parser.addOptions({local_opt, remote_opt});
    parser.process(app);

    Settings s;
    static_cast<ServerOptions&>(s) = read_server_options(parser);
    s.local = QFileInfo(parser.value(local_opt)).absoluteFilePath();
    s.remote = parser.value(remote_opt);
    if (s.user.isEmpty() || s.password.isEmpty() || s.port <= 0 || s.remote.isEmpty() ||
        parser.value(local_opt).isEmpty()) {
        std::fprintf(stderr, "need --user, a password, a port, --local and --remote\n");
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

    const char* client = s.openssh ? "openssh" : "worker";
    const char* path = s.jump ? "jump" : "direct";
    if (run.done_ns < 0 || !run.error.isEmpty()) {
        std::fprintf(stderr, "%s %s: %s\n", client, path, qPrintable(run.error));
        return 1;
    }
    // transfer_s: the worker's uploads, login excluded (for OpenSSH the whole
    // run; the script subtracts its login separately).
    const double total = run.done_ns / 1e9;
    const double transfer = run.login_ns >= 0 ? (run.done_ns - run.login_ns) / 1e9 : total;
    std::printf("client=%s path=%s total_s=%.3f transfer_s=%.3f cpu_s=%.3f files=%d\n", client,
                path, total, transfer, cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN),
                run.files);
    return 0;
}

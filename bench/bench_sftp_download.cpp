// Downloading a directory tree over SFTP: through SftpTransfer on the session
// worker's connection (the worker keeps polling its shell meanwhile, as in the
// program) or, for comparison, with OpenSSH's `sftp -r`, directly or through a
// jump host (the same server). Prints one line of timings; asserts nothing.
// bench/run_sftp_bench.sh runs it against a throwaway local sshd.
//
//   bench_sftp_download --remote DIR --local DIR [--client worker|openssh] [--jump]
//                       [--host H] [--port P] [--user U] [--password PW]
//
// The tree REMOTE ends up as LOCAL/<last part of REMOTE>. Host, port, user and
// password default to KORVEL_SSHD_HOST, _PORT, _USER and _PASSWORD (as printed
// by bench/local_sshd.sh start); prefer the environment for the password.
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

#include "common/console.h"
#include "session/proxy_manager.h"
#include "session/sftp_transfer.h"
#include "session/ssh_thread.h"

namespace {

struct Settings {
    bool openssh = false;
    bool jump = false;
    QString host;
    int port = 22;
    QString user;
    QString password;
    QString remote;
    QString local;
};

struct Run {
    QElapsedTimer clock;
    qint64 login_ns = -1;  // worker: shell open
    qint64 done_ns = -1;
    int files = -1;  // worker: the count download_tree gave
    QString error;
};

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run_worker(const Settings& s, const QString& known_hosts, Run* run) {
    std::unique_ptr<ProxyManager> proxy;
    std::shared_ptr<SshChannel> tunnel;
    if (s.jump) {
        proxy = std::make_unique<ProxyManager>(known_hosts);
        QString error;
        if (!proxy->connect(s.host, s.port, s.user, s.password, &error)) {
            run->error = QStringLiteral("jump host: %1").arg(error);
            return;
        }
        tunnel = proxy->create_tunnel(s.host, s.port, &error);
        if (!tunnel) {
            run->error = QStringLiteral("tunnel: %1").arg(error);
            return;
        }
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
        const std::shared_ptr<SftpSession> sftp = SftpSession::open(worker.ssh(), &error);
        LocalDir base = LocalDir::open_path(s.local, &error);
        LocalDir target;
        if (sftp && base.is_open())
            target = base.subdir(QFileInfo(s.remote).fileName().toUtf8(), &error);
        if (!sftp || !target.is_open()) {
            run->error = error;
        } else {
            run->files = SftpTransfer(sftp).download_tree(s.remote, target).files;
            run->done_ns = run->clock.nsecsElapsed();
        }
        if (sftp) sftp->close();
    }
    worker.stop();
    worker.wait();
    if (proxy) proxy->close();
}

// sshpass answers the one password prompt of a direct login; through a jump
// host two ssh logins ask, so an askpass helper answers both.
void run_openssh(const Settings& s, const QTemporaryDir& dir, Run* run) {
    const QString config = dir.filePath(QStringLiteral("ssh_config"));
    {
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) {
            run->error = QStringLiteral("cannot write %1").arg(config);
            return;
        }
        file.write(QStringLiteral("Host *\n"
                                  "  StrictHostKeyChecking no\n"
                                  "  UserKnownHostsFile %1\n"
                                  "  GlobalKnownHostsFile /dev/null\n"
                                  "  PubkeyAuthentication no\n"
                                  "  PreferredAuthentications password\n"
                                  "  AddressFamily inet\n"
                                  "  ControlMaster no\n"
                                  "  ControlPath none\n"
                                  "  LogLevel ERROR\n")
                       .arg(dir.filePath(QStringLiteral("openssh_known_hosts")))
                       .toUtf8());
    }
    QStringList args{QStringLiteral("-q"), QStringLiteral("-r"),   QStringLiteral("-F"), config,
                     QStringLiteral("-P"), QString::number(s.port)};
    const QString source = QStringLiteral("%1@%2:%3").arg(s.user, s.host, s.remote);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QProcess sftp;
    if (s.jump) {
        // ssh refuses a jump host spelled exactly like the destination.
        const QString jump_host = s.host == QLatin1String("127.0.0.1")
                                      ? QStringLiteral("localhost")
                                      : QStringLiteral("127.0.0.1");
        args << QStringLiteral("-J")
             << QStringLiteral("%1@%2:%3").arg(s.user, jump_host).arg(s.port);
        const QString askpass = dir.filePath(QStringLiteral("askpass.sh"));
        QFile file(askpass);
        if (!file.open(QIODevice::WriteOnly)) {
            run->error = QStringLiteral("cannot write %1").arg(askpass);
            return;
        }
        file.write("#!/bin/sh\nprintf '%s\\n' \"$KORVEL_BENCH_SECRET\"\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
        env.insert(QStringLiteral("KORVEL_BENCH_SECRET"), s.password);
        env.insert(QStringLiteral("SSH_ASKPASS"), askpass);
        env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
        sftp.setProgram(QStringLiteral("sftp"));
        sftp.setArguments(args << source << s.local);
    } else {
        env.insert(QStringLiteral("SSHPASS"), s.password);
        sftp.setProgram(QStringLiteral("sshpass"));
        sftp.setArguments(QStringList{QStringLiteral("-e"), QStringLiteral("sftp")}
                          << args << source << s.local);
    }
    sftp.setProcessEnvironment(env);
    sftp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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
    QCoreApplication app(argc, argv);
    set_console_sink(
        [](const QString& line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times the download of a remote tree."));
    parser.addHelpOption();
    const QCommandLineOption client_opt(QStringLiteral("client"),
                                        QStringLiteral("worker (default) or openssh"),
                                        QStringLiteral("name"), QStringLiteral("worker"));
    const QCommandLineOption jump_opt(QStringLiteral("jump"),
                                      QStringLiteral("through a jump host (the same server)"));
    const QCommandLineOption host_opt(QStringLiteral("host"), QStringLiteral("server"),
                                      QStringLiteral("host"),
                                      qEnvironmentVariable("KORVEL_SSHD_HOST", "127.0.0.1"));
    const QCommandLineOption port_opt(QStringLiteral("port"), QStringLiteral("port"),
                                      QStringLiteral("port"),
                                      qEnvironmentVariable("KORVEL_SSHD_PORT", "22"));
    const QCommandLineOption user_opt(QStringLiteral("user"), QStringLiteral("user"),
                                      QStringLiteral("user"),
                                      qEnvironmentVariable("KORVEL_SSHD_USER"));
    const QCommandLineOption password_opt(
        QStringLiteral("password"), QStringLiteral("password (better: KORVEL_SSHD_PASSWORD)"),
        QStringLiteral("password"), qEnvironmentVariable("KORVEL_SSHD_PASSWORD"));
    const QCommandLineOption remote_opt(QStringLiteral("remote"),
                                        QStringLiteral("remote directory to fetch"),
                                        QStringLiteral("dir"));
    const QCommandLineOption local_opt(QStringLiteral("local"),
                                       QStringLiteral("existing local directory to fetch into"),
                                       QStringLiteral("dir"));
    parser.addOptions(
        {client_opt, jump_opt, host_opt, port_opt, user_opt, password_opt, remote_opt, local_opt});
    parser.process(app);

    Settings s;
    s.openssh = parser.value(client_opt) == QLatin1String("openssh");
    s.jump = parser.isSet(jump_opt);
    s.host = parser.value(host_opt);
    s.port = parser.value(port_opt).toInt();
    s.user = parser.value(user_opt);
    s.password = parser.value(password_opt);
    s.remote = parser.value(remote_opt);
    s.local = parser.value(local_opt);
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

    const char* client = s.openssh ? "openssh" : "worker";
    const char* path = s.jump ? "jump" : "direct";
    if (run.done_ns < 0 || !run.error.isEmpty()) {
        std::fprintf(stderr, "%s %s: %s\n", client, path, qPrintable(run.error));
        return 1;
    }
    // transfer_s: the worker's SFTP open and tree copy, login excluded (for
    // OpenSSH the whole run; the script subtracts its login separately).
    const double total = run.done_ns / 1e9;
    const double transfer = run.login_ns >= 0 ? (run.done_ns - run.login_ns) / 1e9 : total;
    std::printf("client=%s path=%s total_s=%.3f transfer_s=%.3f cpu_s=%.3f files=%d\n", client,
                path, total, transfer, cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN),
                run.files);
    return 0;
}

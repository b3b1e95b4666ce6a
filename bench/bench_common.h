#pragma once

// What the SSH benchmarks share: the server options (taken from the
// environment bench/local_sshd.sh prints), CPU time, the worker's jump tunnel
// and the OpenSSH client's login set-up, so both clients are driven alike.

#include <sys/resource.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "session/proxy_manager.h"

struct ServerOptions {
    bool openssh = false;
    bool jump = false;
    QString host;
    int port = 22;
    QString user;
    QString password;
    // Through a jump host: the jump host's port when it is not port (the WAN
    // benchmarks reach the jump host through a delaying relay, and the
    // destination, port, from there directly).
    int jump_port = 0;
    int jump_port_or_port() const { return jump_port > 0 ? jump_port : port; }
};

inline void add_server_options(QCommandLineParser* parser) {
    parser->addOptions({
        {"client", "worker (default) or openssh", "name", "worker"},
        {"jump", "through a jump host (the same server)"},
        {"host", "server", "host", qEnvironmentVariable("KORVEL_SSHD_HOST", "127.0.0.1")},
        {"port", "port", "port", qEnvironmentVariable("KORVEL_SSHD_PORT", "22")},
        {"user", "user", "user", qEnvironmentVariable("KORVEL_SSHD_USER")},
        {"password", "password (better: KORVEL_SSHD_PASSWORD)", "password",
         qEnvironmentVariable("KORVEL_SSHD_PASSWORD")},
        {"jump-port", "the jump host's port (default: --port)", "port", "0"},
    });
}

inline ServerOptions read_server_options(const QCommandLineParser& parser) {
    ServerOptions s;
    s.openssh = parser.value("client") == QLatin1String("openssh");
    s.jump = parser.isSet("jump");
    s.host = parser.value("host");
    s.port = parser.value("port").toInt();
    s.user = parser.value("user");
    s.password = parser.value("password");
    s.jump_port = parser.value("jump-port").toInt();
    return s;
}

// CPU seconds used by who (RUSAGE_SELF, or RUSAGE_CHILDREN: the children that
// have been waited for, here ssh, sftp and sshpass).
inline double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// For the worker through the jump host (the same server, at jump_port_or_port()): connects *proxy
// and returns the tunnel to hand to the worker; null with *error on failure.
inline std::shared_ptr<SshChannel> open_jump_tunnel(const ServerOptions& s,
                                                    const QString& known_hosts,
                                                    std::unique_ptr<ProxyManager>* proxy,
                                                    QString* error) {
    *proxy = std::make_unique<ProxyManager>(known_hosts);
    QString why;
    if (!(*proxy)->connect(s.host, s.jump_port_or_port(), s.user, s.password, &why)) {
        *error = QStringLiteral("jump host: %1").arg(why);
        return nullptr;
    }
    std::shared_ptr<SshChannel> tunnel = (*proxy)->create_tunnel(s.host, s.port, &why);
    if (!tunnel) *error = QStringLiteral("tunnel: %1").arg(why);
    return tunnel;
}

// Prepares process to run an OpenSSH client (program "ssh" or "sftp") with
// client_args and then tail_args, logging in with the password: sshpass answers
// the one prompt of a direct login; through a jump host two logins ask, which
// sshpass does not answer, so an askpass helper printing the password from the
// environment answers both. port_flag is "-p" for ssh, "-P" for sftp.
inline bool prepare_openssh(const ServerOptions& s, const QTemporaryDir& dir,
                            const QString& program, const QString& port_flag,
                            QStringList client_args, const QStringList& tail_args,
                            QProcess* process, QString* error) {
    const QString config = dir.filePath(QStringLiteral("ssh_config"));
    QFile config_file(config);
    if (!config_file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1").arg(config);
        return false;
    }
    config_file.write(QStringLiteral("Host *\n"
                                     "  StrictHostKeyChecking no\n"
                                     "  UserKnownHostsFile %1\n"
                                     "  GlobalKnownHostsFile /dev/null\n"
                                     "  PubkeyAuthentication no\n"
                                     "  PreferredAuthentications password\n"
                                     "  AddressFamily inet\n"
                                     "  ControlMaster no\n"
                                     "  ControlPath none\n"
                                     "  EscapeChar none\n"
                                     "  LogLevel ERROR\n")
                          .arg(dir.filePath(QStringLiteral("openssh_known_hosts")))
                          .toUtf8());
    config_file.close();
    client_args << QStringLiteral("-F") << config << port_flag << QString::number(s.port);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (s.jump) {
        // ssh refuses a jump host spelled exactly like the destination (same
        // user, host and port) as a loop; the other name of loopback avoids it.
        QString jump_host = s.host;
        if (s.host == QLatin1String("127.0.0.1"))
            jump_host = QStringLiteral("localhost");
        else if (s.host == QLatin1String("localhost"))
            jump_host = QStringLiteral("127.0.0.1");
        client_args << QStringLiteral("-J")
                    << QStringLiteral("%1@%2:%3").arg(s.user, jump_host).arg(s.jump_port_or_port());
        const QString askpass = dir.filePath(QStringLiteral("askpass.sh"));
        QFile file(askpass);
        if (!file.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("cannot write %1").arg(askpass);
            return false;
        }
        file.write("#!/bin/sh\nprintf '%s\\n' \"$KORVEL_BENCH_SECRET\"\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
        env.insert(QStringLiteral("KORVEL_BENCH_SECRET"), s.password);
        env.insert(QStringLiteral("SSH_ASKPASS"), askpass);
        env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
        process->setProgram(program);
        process->setArguments(client_args << tail_args);
    } else {
        env.insert(QStringLiteral("SSHPASS"), s.password);
        process->setProgram(QStringLiteral("sshpass"));
        process->setArguments(QStringList{QStringLiteral("-e"), program} << client_args
                                                                         << tail_args);
    }
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    return true;
}

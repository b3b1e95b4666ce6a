// SshSession's login: the methods the server offers, then password,
// keyboard-interactive, key file or agent, each step driven without blocking.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/wipe.h"
#include "session/password_prompt.h"
#include "session/private_key.h"
#include "session/ssh_session.h"

namespace {

// A server that keeps asking is given up on after this many rounds.
constexpr int kMaxKbdintRounds = 16;
// The agent is a local process: it answers at once or not at all.
constexpr int kAgentWaitMs = 5000;
// How often a wait for the agent looks whether the session was stopped.
constexpr int kAgentStepMs = 100;

QString method_names(unsigned int methods) {
    QStringList names;
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) names << QStringLiteral("publickey");
    if (methods & SSH_AUTH_METHOD_PASSWORD) names << QStringLiteral("password");
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) names << QStringLiteral("keyboard-interactive");
    if (methods & SSH_AUTH_METHOD_HOSTBASED) names << QStringLiteral("hostbased");
    if (methods & SSH_AUTH_METHOD_GSSAPI_MIC) names << QStringLiteral("gssapi-with-mic");
    return names.isEmpty() ? QStringLiteral("无") : names.join(QStringLiteral(", "));
}

QString not_offered(const QString& what, unsigned int methods) {
    return QStringLiteral("服务器不接受%1，它提供的认证方式: %2").arg(what, method_names(methods));
}

QString from_c(const char* text) {
    return text == nullptr ? QString() : QString::fromUtf8(text);
}

// Waits for fd and moves all of size bytes one way; false on error, end,
// time-out or stop.
bool agent_io(int fd, char* data, size_t size, bool sending, const QElapsedTimer& clock,
              const std::function<bool()>& stopped) {
    size_t done = 0;
    while (done < size) {
        const int left = kAgentWaitMs - static_cast<int>(clock.elapsed());
        if (left <= 0 || stopped()) return false;
        pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&p, 1, std::min(left, kAgentStepMs));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = sending ? ::send(fd, data + done, size - done, MSG_NOSIGNAL)
                                  : ::recv(fd, data + done, size - done, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new connection to the agent at SSH_AUTH_SOCK (non-blocking), or -1 with
// the reason.
int agent_connect(QString* error) {
    const QByteArray path = qgetenv("SSH_AUTH_SOCK");
    if (path.isEmpty()) {
        *error = QStringLiteral("SSH代理未运行（环境变量 SSH_AUTH_SOCK 未设置）");
        return -1;
    }
    const QString shown = QString::fromLocal8Bit(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
        *error = QStringLiteral("SSH代理未运行: 套接字路径过长: %1").arg(shown);
        return -1;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = QStringLiteral("SSH代理未运行: 无法连接到 %1: %2")
                     .arg(shown, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// How many keys the agent at SSH_AUTH_SOCK holds; -1 with the reason when
// there is no agent to ask (or stopped() became true meanwhile).
int agent_key_count(QString* error, const std::function<bool()>& stopped) {
    const int fd = agent_connect(error);
    if (fd < 0) return -1;
    // SSH2_AGENTC_REQUEST_IDENTITIES; the answer starts with its length,
    // SSH2_AGENT_IDENTITIES_ANSWER and the number of keys.
    char request[] = {0, 0, 0, 1, 11};
    unsigned char answer[9] = {};
    QElapsedTimer clock;
    clock.start();
    const bool ok =
        agent_io(fd, request, sizeof request, true, clock, stopped) &&
        agent_io(fd, reinterpret_cast<char*>(answer), sizeof answer, false, clock, stopped);
    ::close(fd);
    if (!ok || answer[4] != 12) {
        *error = stopped() ? QStringLiteral("连接已关闭")
                           : QStringLiteral("SSH代理未运行: %1 没有按SSH代理协议应答")
                                 .arg(QString::fromLocal8Bit(qgetenv("SSH_AUTH_SOCK")));
        return -1;
    }
    return static_cast<int>((answer[5] << 24) | (answer[6] << 16) | (answer[7] << 8) | answer[8]);
}

}  // namespace

bool SshSession::authenticate(const SshCredentials& credentials, QString* error) {
    unsigned int methods = 0;
    int rc = _methods_offered(&methods, error);
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
        error->clear();
        rc = _login_with(credentials, methods, error);
    }
    if (rc != SSH_AUTH_SUCCESS) {
        if (error->isEmpty()) *error = QStringLiteral("认证失败");
        return false;
    }
    _mark_logged_in();
    return true;
}

int SshSession::_methods_offered(unsigned int* methods, QString* error) {
    // The "none" request is answered with the list of methods the server takes
    // (or, on a server that wants no login, with success).
    const int rc = _drive([](ssh_session s) { return ssh_userauth_none(s, nullptr); },
                          SSH_AUTH_AGAIN, QStringLiteral("认证失败"), error);
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
        std::lock_guard<std::mutex> lock(m_mutex);
        *methods = m_session != nullptr
                       ? static_cast<unsigned int>(ssh_userauth_list(m_session, nullptr))
                       : 0;
    }
    return rc;
}

int SshSession::_login_with(const SshCredentials& credentials, unsigned int methods,
                            QString* error) {
    switch (credentials.method) {
        case AuthMethod::key_file:
            if (methods & SSH_AUTH_METHOD_PUBLICKEY) return _login_key(credentials, error);
            *error = not_offered(QStringLiteral("密钥登录"), methods);
            return SSH_AUTH_DENIED;
        case AuthMethod::agent:
            if (methods & SSH_AUTH_METHOD_PUBLICKEY) return _login_agent(error);
            *error = not_offered(QStringLiteral("SSH代理登录"), methods);
            return SSH_AUTH_DENIED;
        case AuthMethod::password:
            break;
    }
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        QByteArray secret = credentials.secret.toUtf8();
        WipeOnExit wipe_secret(secret);
        const int rc = _drive(
            [&secret](ssh_session s) {
                return ssh_userauth_password(s, nullptr, secret.constData());
            },
            SSH_AUTH_AGAIN, QStringLiteral("密码认证失败"), error);
        if (rc != SSH_AUTH_SUCCESS && error->isEmpty()) *error = QStringLiteral("密码认证失败");
        return rc;
    }
    // As OpenSSH's ssh does: a server that asks for the password through
    // keyboard-interactive (PAM) gets it there.
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) return _login_kbdint(credentials, error);
    *error = not_offered(QStringLiteral("密码登录"), methods);
    return SSH_AUTH_DENIED;
}

int SshSession::_login_kbdint(const SshCredentials& credentials, QString* error) {
    bool password_given = false;
    for (int round = 0; round < kMaxKbdintRounds; ++round) {
        error->clear();
        const int rc =
            _drive([](ssh_session s) { return ssh_userauth_kbdint(s, nullptr, nullptr); },
                   SSH_AUTH_AGAIN, QStringLiteral("键盘交互认证失败"), error);
        if (rc != SSH_AUTH_INFO) return rc;
        error->clear();

        KbdintQuestions questions;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_session == nullptr) {
                *error = QStringLiteral("连接已关闭");
                return SSH_AUTH_ERROR;
            }
            questions.user = m_options.username;
            questions.host = m_options.host;
            questions.name = from_c(ssh_userauth_kbdint_getname(m_session));
            questions.instruction = from_c(ssh_userauth_kbdint_getinstruction(m_session));
            const int count = ssh_userauth_kbdint_getnprompts(m_session);
            for (int i = 0; i < count; ++i) {
                char echo = 0;
                const char* prompt =
                    ssh_userauth_kbdint_getprompt(m_session, static_cast<unsigned int>(i), &echo);
                questions.prompts.append({from_c(prompt), echo != 0});
            }
        }

        QStringList answers;
        if (questions.prompts.isEmpty()) {
            // A round with nothing to ask is answered with nothing.
        } else if (!password_given && credentials.method == AuthMethod::password &&
                   questions.prompts.size() == 1 && !questions.prompts.first().echo &&
                   is_password_prompt(questions.prompts.first().text)) {
            // Only a hidden question that asks for the password gets the stored
            // one, and only once: asked again (it was refused), the user
            // answers. A one-time code or any other question is the user's.
            answers << credentials.secret;
            password_given = true;
        } else {
            if (!credentials.ask) {
                *error = QStringLiteral("服务器要求回答问题（%1），此处无法询问")
                             .arg(questions.prompts.first().text.trimmed());
                return SSH_AUTH_ERROR;
            }
            const std::optional<QStringList> given = credentials.ask(questions);
            if (!given || interrupted()) {
                *error =
                    interrupted() ? QStringLiteral("连接已关闭") : QStringLiteral("已取消登录");
                return SSH_AUTH_ERROR;
            }
            answers = *given;
        }

        // libssh takes its own copies of the answers; ours are wiped.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_session == nullptr) {
            *error = QStringLiteral("连接已关闭");
            return SSH_AUTH_ERROR;
        }
        for (int i = 0; i < questions.prompts.size(); ++i) {
            QByteArray answer = answers.value(i).toUtf8();
            WipeOnExit wipe_answer(answer);
            if (ssh_userauth_kbdint_setanswer(m_session, static_cast<unsigned int>(i),
                                              answer.constData()) < 0) {
                *error = error_locked(QStringLiteral("键盘交互认证失败"));
                wipe(answers);
                return SSH_AUTH_ERROR;
            }
        }
        wipe(answers);
    }
    *error = QStringLiteral("键盘交互认证失败: 服务器的提问超过 %1 轮").arg(kMaxKbdintRounds);
    return SSH_AUTH_ERROR;
}

int SshSession::_login_key(const SshCredentials& credentials, QString* error) {
    const SshKey key = PrivateKey::load(credentials.key_file, credentials.secret, error);
    if (!key) return SSH_AUTH_ERROR;
    ssh_key raw_public = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key.get(), &raw_public) != SSH_OK) {
        *error = QStringLiteral("无法从密钥文件 %1 取得公钥").arg(credentials.key_file);
        return SSH_AUTH_ERROR;
    }
    const SshKey public_key(raw_public);
    const QString refused =
        QStringLiteral("服务器不接受密钥文件 %1 中的密钥").arg(credentials.key_file);
    // Asked first with the public key alone: only a key the server takes is
    // used to sign.
    int rc = _drive(
        [&public_key](ssh_session s) {
            return ssh_userauth_try_publickey(s, nullptr, public_key.get());
        },
        SSH_AUTH_AGAIN, refused, error);
    if (rc == SSH_AUTH_SUCCESS)
        rc = _drive([&key](ssh_session s) { return ssh_userauth_publickey(s, nullptr, key.get()); },
                    SSH_AUTH_AGAIN, refused, error);
    if (rc == SSH_AUTH_DENIED) {
        *error = refused;
    } else if (rc == SSH_AUTH_PARTIAL) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const unsigned int more =
            m_session != nullptr ? static_cast<unsigned int>(ssh_userauth_list(m_session, nullptr))
                                 : 0;
        *error = QStringLiteral("服务器接受了密钥文件 %1，但还要求其他认证方式: %2")
                     .arg(credentials.key_file, method_names(more));
    }
    return rc;
}

int SshSession::_login_agent(QString* error) {
    const int keys = agent_key_count(error, [this] { return interrupted(); });
    if (keys < 0) return SSH_AUTH_ERROR;
    if (keys == 0) {
        *error = QStringLiteral("SSH代理中没有密钥（可用 ssh-add 添加）");
        return SSH_AUTH_DENIED;
    }
    // libssh talks to the agent with blocking reads, inside the step and so
    // under the session's lock, and an agent that asks its user to confirm
    // each use (ssh-add -c) may not answer a signing request for minutes.
    // libssh is given a connection of ours instead of making its own:
    // interrupt() shuts it down as it does the server's socket, the read
    // returns, and the lock is let go at once. Signing outside the lock would
    // need libssh's internal signing state, which its API does not expose.
    const int agent = agent_connect(error);
    if (agent < 0) return SSH_AUTH_ERROR;
    ::fcntl(agent, F_SETFL, ::fcntl(agent, F_GETFL) & ~O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_session == nullptr || ssh_set_agent_socket(m_session, agent) != SSH_OK) {
            *error = m_session == nullptr ? QStringLiteral("连接已关闭")
                                          : error_locked(QStringLiteral("无法连接到SSH代理"));
            ::close(agent);
            return SSH_AUTH_ERROR;
        }
        _set_agent_guard(agent);
    }
    const QString refused = QStringLiteral("SSH代理中的 %1 个密钥都不被服务器接受").arg(keys);
    const int rc = _drive([](ssh_session s) { return ssh_userauth_agent(s, nullptr); },
                          SSH_AUTH_AGAIN, refused, error);
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) *error = refused;
    return rc;
}

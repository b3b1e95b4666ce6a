#include "session/tcp_connect.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// How often a wait looks at the stop request.
constexpr int kSliceMs = 20;

std::mutex g_resolver_mutex;
TcpConnect::Resolver g_resolver;

TcpConnect::Resolver _resolver() {
    std::lock_guard<std::mutex> lock(g_resolver_mutex);
    if (g_resolver) return g_resolver;
    return [](const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
        return ::getaddrinfo(host, service, hints, result);
    };
}

// One look-up, shared between the thread that runs it and the one that waits
// for it; whichever lets go last frees the answer.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    int rc = 0;
    addrinfo* result = nullptr;

    ~Lookup() {
        if (result != nullptr) ::freeaddrinfo(result);
    }
};

class Deadline {
public:
    explicit Deadline(int timeout_ms) : m_timeout_ms(timeout_ms) { m_clock.start(); }
    bool passed() const { return m_timeout_ms > 0 && m_clock.elapsed() >= m_timeout_ms; }
    // The next wait: one slice, or less when the deadline is nearer.
    int slice() const {
        if (m_timeout_ms <= 0) return kSliceMs;
        const qint64 left = m_timeout_ms - m_clock.elapsed();
        return static_cast<int>(qBound<qint64>(0, left, kSliceMs));
    }

private:
    QElapsedTimer m_clock;
    int m_timeout_ms;
};

QString _timeout_text(const QString& host, int port) {
    return QStringLiteral("连接 %1:%2 超时").arg(host).arg(port);
}

// Connects fd to address without blocking for longer than one slice at a
// time: 1 connected, 0 refused or unreachable (errno_out set), -1 given up.
int _connect_one(int fd, const addrinfo* address, const Deadline& deadline,
                 const std::function<bool()>& stop, int* errno_out) {
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return 1;
    if (errno != EINPROGRESS) {
        *errno_out = errno;
        return 0;
    }
    for (;;) {
        if (stop() || deadline.passed()) return -1;
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, deadline.slice());
        if (ready < 0 && errno != EINTR) {
            *errno_out = errno;
            return 0;
        }
        if (ready <= 0) continue;
        int result = 0;
        socklen_t length = sizeof result;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
        if (result == 0) return 1;
        *errno_out = result;
        return 0;
    }
}

}  // namespace

void TcpConnect::set_resolver(Resolver resolver) {
    std::lock_guard<std::mutex> lock(g_resolver_mutex);
    g_resolver = std::move(resolver);
}

int TcpConnect::open(const QString& host, int port, int timeout_ms,
                     const std::function<bool()>& stop, QString* error, int family,
                     const QString& unresolved_error) {
    const Deadline deadline(timeout_ms);
    const QByteArray name = host.toUtf8();
    const QByteArray service = QByteArray::number(port);

    // getaddrinfo cannot be interrupted: it runs on a thread of its own that
    // is simply left behind when we stop waiting.
    const auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name, service, family, resolve = _resolver()] {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const int rc = resolve(name.constData(), service.constData(), &hints, &found);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->rc = rc;
        lookup->result = found;
        lookup->done = true;
        lookup->done_changed.notify_all();
    }).detach();

    addrinfo* addresses = nullptr;
    {
        std::unique_lock<std::mutex> lock(lookup->mutex);
        while (!lookup->done) {
            if (stop()) {
                *error = QStringLiteral("连接已取消");
                return -1;
            }
            if (deadline.passed()) {
                *error = _timeout_text(host, port);
                return -1;
            }
            lookup->done_changed.wait_for(lock, std::chrono::milliseconds(deadline.slice()));
        }
        if (lookup->rc != 0 || lookup->result == nullptr) {
            if (!unresolved_error.isEmpty()) {
                *error = unresolved_error;
                return -1;
            }
            *error = QStringLiteral("无法解析主机名 %1: %2")
                         .arg(host, QString::fromLocal8Bit(::gai_strerror(lookup->rc)));
            return -1;
        }
        addresses = lookup->result;
    }

    // Each address in the resolver's order; the last failure is reported.
    int last_errno = 0;
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                     address->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        const int outcome = _connect_one(fd, address, deadline, stop, &last_errno);
        if (outcome == 1) {
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            // libssh sets no options on a socket it is given: without
            // TCP_NODELAY small writes and SFTP requests wait for ACKs.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        ::close(fd);
        if (outcome < 0) {
            *error = stop() ? QStringLiteral("连接已取消") : _timeout_text(host, port);
            return -1;
        }
    }
    *error = QStringLiteral("无法连接到 %1:%2: %3")
                 .arg(host)
                 .arg(port)
                 .arg(QString::fromLocal8Bit(::strerror(last_errno)));
    return -1;
}

#include "session/jump_tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "session/channel_window.h"

namespace {

constexpr int kChunk = 64 * 1024;
// How long the peer gets to close the channel after our EOF (a frozen jump
// host must not hold a stopping worker for long).
constexpr int kCloseWaitMs = 500;

}  // namespace

std::unique_ptr<JumpTunnel> JumpTunnel::open(std::shared_ptr<SshChannel> channel, QString* error) {
    std::unique_ptr<JumpTunnel> tunnel(new JumpTunnel);
    tunnel->m_channel = std::move(channel);
    if (!tunnel->m_channel || !tunnel->m_channel->session()) {
        *error = QStringLiteral("代理连接失败");
        return nullptr;
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        return nullptr;  // the destructor closes the channel
    }
    // Owned by the tunnel from here on, so the destructor closes them too.
    tunnel->m_pump_fd = pair[0];
    tunnel->m_target_fd = pair[1];
    if (::pipe2(tunnel->m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        tunnel->m_wake[0] = tunnel->m_wake[1] = -1;
        return nullptr;
    }
    ::fcntl(tunnel->m_pump_fd, F_SETFL, ::fcntl(tunnel->m_pump_fd, F_GETFL) | O_NONBLOCK);
    tunnel->m_thread = std::thread([t = tunnel.get()] { t->_pump(); });
    return tunnel;
}

JumpTunnel::~JumpTunnel() {
    m_stop.store(true);
    if (m_wake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_channel) m_channel->close_after_eof(kCloseWaitMs);
    for (int fd : {m_pump_fd, m_target_fd, m_wake[0], m_wake[1]})
        if (fd >= 0) ::close(fd);
}

int JumpTunnel::take_target_fd() {
    const int fd = m_target_fd;
    m_target_fd = -1;
    return fd;
}

void JumpTunnel::_pump() {
    const std::shared_ptr<SshSession> jump = m_channel->session();
    std::string to_channel;       // read from the pair, not yet accepted by the channel
    std::string to_pair;          // read from the channel, not yet taken by the pair
    bool pair_eof = false;        // the target side will send nothing more
    bool eof_sent = false;        // ... and the channel has been told
    bool channel_eof = false;     // the server side will send nothing more
    bool pair_shut = false;       // ... and the target side has been told
    bool output_pending = false;  // libssh holds bytes the jump socket has not taken yet
    std::string buffer(kChunk, '\0');
    ChannelWindow window;
    const int jump_fd = jump->locked([](ssh_session s) { return s ? ssh_get_fd(s) : -1; });

    while (!m_stop.load()) {
        pollfd fds[3];
        fds[0] = pollfd{m_pump_fd, 0, 0};
        if (to_channel.empty() && !pair_eof) fds[0].events |= POLLIN;
        if (!to_pair.empty()) fds[0].events |= POLLOUT;
        if (fds[0].events == 0) fds[0].fd = -1;  // a hung-up pair would wake us at once
        fds[1] = pollfd{m_wake[0], POLLIN, 0};
        fds[2] = pollfd{output_pending ? jump_fd : -1, POLLOUT, 0};
        // Wait for the jump socket only while the pair can take what arrives;
        // otherwise the data would sit in the socket and wake us at once again.
        jump->wait_with(fds, 3, to_pair.empty() && !channel_eof, 100);
        if (m_stop.load()) break;

        if (to_channel.empty() && !pair_eof) {
            const ssize_t n = ::recv(m_pump_fd, &buffer[0], buffer.size(), MSG_DONTWAIT);
            if (n > 0)
                to_channel.assign(buffer.data(), static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                pair_eof = true;
        }
        if (!to_pair.empty()) {
            const ssize_t n =
                ::send(m_pump_fd, to_pair.data(), to_pair.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                to_pair.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                to_pair.clear();  // the target side is gone
                channel_eof = true;
                pair_eof = true;
            }
        }

        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(jump->mutex());
            ssh_channel ch = m_channel->raw_locked();
            ssh_session session = ch != nullptr ? ssh_channel_get_session(ch) : nullptr;
            if (ch == nullptr || session == nullptr) {
                ended = true;
            } else {
                ssh_set_blocking(session, 0);
                if (!to_channel.empty()) {
                    // Never more than the window, so the write does not block
                    // with the lock held.
                    const uint32_t window = ssh_channel_window_size(ch);
                    if (window > 0) {
                        const uint32_t len =
                            std::min<uint32_t>(window, static_cast<uint32_t>(to_channel.size()));
                        const int n = ssh_channel_write(ch, to_channel.data(), len);
                        if (n > 0)
                            to_channel.erase(0, static_cast<size_t>(n));
                        else if (n < 0)
                            ended = true;
                    }
                }
                if (pair_eof && to_channel.empty() && !eof_sent) {
                    ssh_channel_send_eof(ch);
                    eof_sent = true;
                }
                // Before the read: a flush may take in what has arrived.
                output_pending = !ended && ssh_blocking_flush(session, 0) == SSH_AGAIN;
                if (to_pair.empty() && !channel_eof && !ended) {
                    const int n = ssh_channel_read_nonblocking(ch, &buffer[0], kChunk, 0);
                    if (n > 0) {
                        to_pair.assign(buffer.data(), static_cast<size_t>(n));
                        window.consumed_locked(ch, n);
                    } else if (n < 0 || ssh_channel_is_eof(ch) || !ssh_channel_is_open(ch))
                        channel_eof = true;
                }
                ssh_set_blocking(session, 1);
            }
        }
        // A jump host that is OpenSSH sets no TCP_NODELAY on a connection
        // without a terminal: its next small write waits until we acknowledge
        // the last one, and Linux holds that ACK for up to 40 ms on a
        // connection where we answer what we receive. Every SFTP reply paid
        // that wait (about 40 ms per file), so acknowledge at once.
        if (!ended) jump->acknowledge_promptly();
        if (ended) {
            to_pair.clear();
            channel_eof = true;
        }
        if (channel_eof && to_pair.empty() && !pair_shut) {
            ::shutdown(m_pump_fd, SHUT_WR);
            pair_shut = true;
        }
        if (ended || (pair_shut && eof_sent)) break;
    }
}

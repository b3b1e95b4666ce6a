#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <thread>

#include "session/ssh_session.h"

// A connection to a target server through a jump host: one direct-tcpip
// channel on the jump session, one end of a socket pair for the target's own SSH
// session, and a pump thread that moves bytes between the other end and the
// channel. (libssh's own connector stalls on bulk transfers and closes the
// descriptor it is given, and its ProxyJump runs OpenSSH's client, which cannot
// take our password.)
//
// The pump waits with the jump session's lock released and takes it only to
// move bytes, without blocking: a slow or frozen jump host never holds it
// inside a libssh call. The target session never takes its own lock while the
// pump's is held: its blocking calls wait on the pump.
class JumpTunnel {
public:
    // Starts the pump over a forwarding channel already open on the jump
    // session (ProxyManager::create_tunnel), which the tunnel owns from then
    // on: that channel carries the target's connection, no other is opened.
    static std::unique_ptr<JumpTunnel> open(std::shared_ptr<SshChannel> channel, QString* error);
    // Stops the pump, closes the channel (EOF first) and both pair ends.
    // Destroy the target session first.
    ~JumpTunnel();
    Q_DISABLE_COPY(JumpTunnel)

    // The pair end for the target session (SshSession::use_socket); the caller
    // owns it from then on. -1 after the first call.
    int take_target_fd();

private:
    JumpTunnel() = default;
    void _pump();

    std::shared_ptr<SshChannel> m_channel;
    int m_pump_fd = -1;
    int m_target_fd = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

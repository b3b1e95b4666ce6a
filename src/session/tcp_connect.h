#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <QString>
#include <functional>

// The TCP connection under an SSH session, made by us rather than by libssh so
// that neither the name look-up nor the connect can hold anyone up: both run
// with no lock held, give up when asked to (checked every few milliseconds)
// and are bounded by one overall time limit.
namespace TcpConnect {

// getaddrinfo's signature. Tests put a slow or failing resolver here.
using Resolver = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                   addrinfo** result)>;
void set_resolver(Resolver resolver);  // an empty one restores getaddrinfo

// Resolves host and connects to the first of its addresses that answers.
// Returns the connected socket (blocking, close-on-exec, TCP_NODELAY), or -1 with the
// reason in error. stop() is asked between short waits; timeout_ms <= 0 means
// no overall limit. A look-up that is given up goes on in the background and
// frees its own result. family AF_INET takes IPv4 addresses only; a host
// without one then fails with unresolved_error (when given) as its reason.
int open(const QString& host, int port, int timeout_ms, const std::function<bool()>& stop,
         QString* error, int family = AF_UNSPEC, const QString& unresolved_error = QString());

}  // namespace TcpConnect

#pragma once

#include <libssh/libssh.h>

#include <QString>
#include <memory>
#include <type_traits>

struct SshKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

namespace PrivateKey {

// Opens a private key file: OpenSSH's own format or PEM; Ed25519, ECDSA or RSA;
// encrypted (with passphrase) or not. A file that others may read is refused,
// as OpenSSH refuses it. Errors name the file, never the passphrase: unreadable,
// too open, not a key, passphrase missing or wrong. "~/" at the start of path
// stands for the home directory.
SshKey load(const QString& path, const QString& passphrase, QString* error);

// path with a leading "~/" made absolute.
QString expanded(const QString& path);

}  // namespace PrivateKey

#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class AppPaths;

// Holds the per-user key that protects stored passwords. A desktop keyring can
// take the place of the key file behind this interface.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The key for protecting: created when there is none yet.
    virtual std::optional<QByteArray> key(QString* error) = 0;
    // The key for opening: never created, since a new key opens nothing.
    virtual std::optional<QByteArray> existing_key(QString* error) = 0;
};

// The key in a file of its own (mode 0600) in the settings directory. The file
// is never replaced: an empty, damaged or group/other-accessible file is an
// error that names the file and what to do. A new key is written to a private
// temporary file in the same directory, synced, then linked into place, so a
// crash never leaves a partial key file and of two windows creating the key
// at once, the first link wins and both use that key.
class FileKeyStore : public KeyStore {
public:
    explicit FileKeyStore(const QString& path);
    std::optional<QByteArray> key(QString* error) override;
    std::optional<QByteArray> existing_key(QString* error) override;

private:
    std::optional<QByteArray> _create(QString* error);

    QString m_path;
};

// Turns a clear password into a protected text and back (libsodium secretbox).
// A protected text is "$kv1$" followed by Base64 of nonce and ciphertext; any
// other stored value is a clear password from an older file and is accepted.
class PasswordProtector {
public:
    explicit PasswordProtector(std::shared_ptr<KeyStore> store);
    // The protector of this user, keyed by the key file in the settings directory.
    static PasswordProtector for_paths(const AppPaths& paths);

    static bool is_protected(const QString& stored);

    std::optional<QString> protect(const QString& clear, QString* error) const;
    // A protected value that cannot be opened (another key, damaged) is an error.
    std::optional<QString> unprotect(const QString& stored, QString* error) const;

private:
    std::shared_ptr<KeyStore> m_store;
};

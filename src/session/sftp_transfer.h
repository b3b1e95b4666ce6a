#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "common/transfer_progress.h"
#include "session/read_window.h"
#include "session/sftp/sftp_link.h"

// An open local directory. Everything below it is reached relative to it
// (openat, mkdirat, renameat), and never through a symbolic link, so a download
// cannot write outside it whatever names the server sends or links the folder
// already holds.
class LocalDir {
public:
    LocalDir() = default;
    ~LocalDir();
    LocalDir(LocalDir&& other) noexcept;
    LocalDir& operator=(LocalDir&& other) noexcept;
    Q_DISABLE_COPY(LocalDir)

    // Opens a directory the user chose (its own path may pass through links).
    static LocalDir open_path(const QString& path, QString* error);
    // Opens the entry name of this directory as a directory, creating it if
    // missing. An entry that is a symbolic link or not a directory is refused.
    LocalDir subdir(const QByteArray& name, QString* error) const;

    bool is_open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    explicit LocalDir(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Downloads over one SFTP link (SftpLink), run on a transfer thread (never the
// window's); every wait for the server happens inside the link, with the
// session's lock released, and ends at once on the user's cancel (the link's
// cancel flag), an interrupted session or the server's silence (the link's
// reply deadline). With a progress object the work reports bytes and files
// done; a file cut short is never left half-written. Once the link has broken
// or been cancelled, the walk stops.
class SftpTransfer {
public:
    // Download requests: 64 KiB each; as many in flight as ReadWindow finds
    // the link needs (16 at first).
    static constexpr uint32_t kReadChunk = ReadWindow::kRequestSize;
    // Deeper remote trees are not followed (each level holds a descriptor).
    static constexpr int kMaxDepth = 128;
    // Longer listings are refused: a server could otherwise fill the memory.
    static constexpr int kMaxEntries = 200000;
    static constexpr qint64 kMaxListingBytes = 64 * 1024 * 1024;  // of names

    explicit SftpTransfer(SftpLink* link, TransferProgress* progress = nullptr);

    // Copies the remote file into dir under name, in binary and whole, replacing
    // a local entry of that name only once the whole file has arrived (an
    // existing link is replaced, never written through). The new file gets
    // mode (the remote file's permission bits) less the umask.
    bool download(const QString& remote_path, const LocalDir& dir, const QByteArray& name,
                  QString* error, int mode = 0644);

    struct TreeResult {
        int files = 0;         // files copied, subdirectories included
        bool missing = false;  // the top remote directory does not exist
    };
    // Copies the remote directory tree into dir. Names that are ".", ".." or
    // hold a path separator are skipped. Problems with single entries are
    // printed on the console and only lower the count.
    TreeResult download_tree(const QString& remote_dir, const LocalDir& dir);

    // The entries of a remote directory in the server's order; status (if
    // given) receives the server's status code when the directory cannot be
    // opened (SSH_FX_NO_SUCH_FILE: missing).
    bool list(const QString& remote_dir, std::vector<SftpCodec::Name>* entries, QString* error,
              uint32_t* status = nullptr);

private:
    int _copy_directory(const QString& remote_dir, const LocalDir& dir, int depth, bool* missing);
    bool _fetch(const QByteArray& handle, int fd, QString* error);
    // Sends a request whose reply does not matter.
    void _forget(uint8_t type, const QByteArray& body);
    // The link was cancelled or broke: nothing more can be done on it.
    bool _stopped();

    SftpLink* m_link;
    TransferProgress* m_progress;
};

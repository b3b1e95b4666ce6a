#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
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
    // missing. An entry that is a symbolic link or not a directory is refused,
    // and so is a name that is not one plain entry (RemoteNames::is_plain).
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

    // Bounds on a whole tree download, whatever the server sends. Meeting one
    // ends the download (TreeResult::limit says which).
    struct WalkLimits {
        // Folder levels below the top one (each open level holds a descriptor).
        int depth = 64;
        // Names listed over the whole walk.
        qint64 entries = 1000000;
        // Names held at once: the listing being read and, for each level
        // above it, the names of the folders still to visit.
        qint64 held_names = 200000;
        qint64 held_bytes = 64 * 1024 * 1024;
    };

    explicit SftpTransfer(SftpLink* link, TransferProgress* progress = nullptr);
    SftpTransfer(SftpLink* link, TransferProgress* progress, const WalkLimits& limits);

    // Copies the remote file into dir under name, in binary and whole, replacing
    // a local entry of that name only once the whole file has arrived (an
    // existing link is replaced, never written through). The new file gets
    // mode (the remote file's permission bits) less the umask. A name that is
    // not one plain entry (RemoteNames::is_plain) is refused.
    bool download(const QByteArray& remote_path, const LocalDir& dir, const QByteArray& name,
                  QString* error, int mode = 0644);

    struct TreeResult {
        int files = 0;         // files copied, subdirectories included
        bool missing = false;  // the top remote directory does not exist
        QString limit;         // set: a walk limit ended the download, in words
    };
    // Copies the remote directory tree into dir: regular files and folders
    // only, as OpenSSH's "get -r" does. Names that could mean another place
    // (empty, ".", "..", holding "/", "\\" or a NUL) and entries of any other
    // kind (links, devices, pipes, sockets) are skipped, each sort named in
    // one console line at the end. Problems with single entries are printed
    // on the console and only lower the count.
    TreeResult download_tree(const QString& remote_dir, const LocalDir& dir);

private:
    struct Listing;
    int _copy_directory(const QByteArray& remote_dir, const QByteArray& shown_dir,
                        const LocalDir& dir, int depth, bool* missing);
    // Reads a remote directory's entries (all but "." and ".."), counted
    // against the walk's limits. status (if given) receives the server's
    // status code when the directory cannot be opened.
    bool _list(const QByteArray& remote_dir, Listing* listing, QString* error, uint32_t* status);
    // Ends the walk: a limit was met.
    void _limit_met(const QString& what);
    bool _fetch(const QByteArray& handle, int fd, QString* error);
    // Sends a request whose reply does not matter.
    void _forget(uint8_t type, const QByteArray& body);
    // The link was cancelled or broke, or a walk limit was met: nothing more
    // is done.
    bool _stopped();

    SftpLink* m_link;
    TransferProgress* m_progress;
    WalkLimits m_limits;
    // The walk's running counts.
    qint64 m_entries_listed = 0;
    qint64 m_held_names = 0;
    qint64 m_held_bytes = 0;
    QString m_limit;
    QStringList m_skipped_names;  // shown, relative to the top folder
    QStringList m_skipped_kinds;
    int m_skipped_name_count = 0;
    int m_skipped_kind_count = 0;
};

#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "common/transfer_progress.h"
#include "session/channel_window.h"
#include "session/read_window.h"
#include "session/ssh_session.h"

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

// File transfers over one SFTP session, run on a transfer thread (never the
// window's). Every libssh call takes the session's lock for that call alone;
// reads wait for the server with the lock released, so the session worker goes
// on reading the shell between calls. With a progress object the work reports
// bytes and files done and stops after its current request once the user asks;
// a file cut short that way is never left half-written.
class SftpTransfer {
public:
    // Download requests: 64 KiB each; as many in flight as ReadWindow finds
    // the link needs (16 at first).
    static constexpr uint32_t kReadChunk = ReadWindow::kRequestSize;
    // Deeper remote trees are not followed (each level holds a descriptor).
    static constexpr int kMaxDepth = 128;

    explicit SftpTransfer(std::shared_ptr<SftpSession> sftp, TransferProgress* progress = nullptr);

    // (Uploads go through SftpUpload, which keeps many writes in flight.)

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

private:
    int _copy_directory(const QString& remote_dir, const LocalDir& dir, int depth, bool* missing);
    bool _fetch(const std::shared_ptr<SftpFile>& file, int fd, QString* error);

    bool _cancelled();

    std::shared_ptr<SftpSession> m_sftp;
    std::shared_ptr<SshSession> m_session;
    TransferProgress* m_progress;
    ChannelWindow m_channel_window;  // of the SFTP channel, across files
};

#pragma once

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <functional>
#include <memory>

#include "session/ssh_session.h"

// Uploads one file with many SFTP write requests in flight, so that a long
// link costs one round trip per window instead of one per request. It runs on
// a transfer thread, never the window's, over an SftpLink of its own: every
// libssh call runs under the session's lock for that call alone, the waits for
// the server happen with the lock released, and the user's cancel, an
// interrupted session or 10 s without an owed reply end it at once.
//
// The file is written under a temporary name in the target's directory
// (".NAME.part-XXXXXXXX", created 0600) and only once complete given its final
// mode (the replaced file's permission bits, else the local file's, never
// setuid, setgid or sticky) and put in place: with posix-rename@openssh.com
// renamed over the target; without it the old file is first moved aside
// (".NAME.old-XXXXXXXX"), the new one renamed into place and only then the old
// one removed (put back if the new one could not be moved). A failed or
// cancelled upload removes the temporary file if the server still answers
// within moments, else says on the console that it may have been left.
// Uploads through one object on one session share its SFTP channel until a
// cancel or a failure of the link abandons it.
class SftpLink;

class SftpUpload {
public:
    SftpUpload();
    ~SftpUpload();
    Q_DISABLE_COPY(SftpUpload)

    // Bytes per write request, and requests in flight (at most 4 MiB, within
    // what the channel's window lets through).
    static constexpr int kRequestSize = 64 * 1024;
    static constexpr int kMaxInFlight = 64;
    // How long the clean-up after a cancel or failure waits for the server.
    static constexpr qint64 kCleanupWaitMs = 500;

    // Copies local_path to remote_path. progress (if given) receives the
    // bytes the server has acknowledged so far. cancel (if given) ends the
    // upload within moments ("上传已取消").
    bool upload(const std::shared_ptr<SshSession>& session, const QString& local_path,
                const QString& remote_path, const std::function<void(qint64 bytes_done)>& progress,
                const std::atomic<bool>* cancel, QString* error);

private:
    bool _upload(SftpLink& link, const QString& local_path, const QString& remote_path,
                 const std::function<void(qint64 bytes_done)>& progress, QString* error);

    std::unique_ptr<SftpLink> m_link;
};

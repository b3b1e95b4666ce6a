#pragma once

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <functional>
#include <memory>

#include "session/ssh_session.h"

// Uploads one file with many SFTP write requests in flight, so that a long
// link costs one round trip per window instead of one per request (libssh
// 0.10's sftp_write waits for each reply). It speaks SFTP version 3 itself on
// a channel of its own (subsystem "sftp"), driven without blocking: every
// libssh call runs under the session's lock for that call alone, the waits
// for the server happen with the lock released, and an interrupted session
// ends the upload at once. Runs on a transfer thread, never the window's.
//
// The file is written under a temporary name in the target's directory
// (".NAME.part-XXXXXXXX") and renamed over the target only once complete
// (posix-rename@openssh.com where the server offers it, else REMOVE and
// RENAME), so the old file stays whole until then. A failed or cancelled
// upload removes the partial file while the connection allows.
class SftpUploadLink;

class SftpUpload {
public:
    SftpUpload();
    ~SftpUpload();
    Q_DISABLE_COPY(SftpUpload)

    // Bytes per write request, and requests in flight (at most 4 MiB, within
    // what the channel's window lets through).
    static constexpr int kRequestSize = 64 * 1024;
    static constexpr int kMaxInFlight = 64;

    // Copies local_path to remote_path. Later uploads on the same session
    // through this object reuse its SFTP channel. progress (if given) receives the bytes
    // the server has acknowledged so far. cancel (if given) is looked at
    // between requests: the upload stops after the requests already sent.
    bool upload(const std::shared_ptr<SshSession>& session, const QString& local_path,
                const QString& remote_path, const std::function<void(qint64 bytes_done)>& progress,
                const std::atomic<bool>* cancel, QString* error);

private:
    std::unique_ptr<SftpUploadLink> m_link;
};

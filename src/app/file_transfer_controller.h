#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "common/app_paths.h"
#include "common/transfer_progress.h"

class SftpLink;
class SshSession;

class QWidget;
class SSHThread;

// The main window's two file actions over SFTP on the current session: upload
// one local file into the server's /root, download the server's /root/ip tree
// into a local folder. The window stays blocked for input while they work, but
// every wait on the server happens on a transfer thread behind a progress
// dialog (which can cancel), so the window keeps repainting and the session's
// output keeps arriving.
class FileTransferController {
public:
    static constexpr const char* kUploadDir = "/root";
    static constexpr const char* kDownloadDir = "/root/ip";

    // current_worker gives the window's session worker, or null; it is asked
    // again after each dialog, since the session may end while one is open.
    FileTransferController(QWidget* parent, const AppPaths& paths,
                           std::function<SSHThread*()> current_worker);

    void upload_file();
    void download_ip_file();

    // ~/Desktop if it exists, else ~/桌面.
    QString start_folder() const;

private:
    bool _upload(const QString& local_path, QString* remote_path, TransferProgress* progress,
                 QString* error);
    std::unique_ptr<SftpLink> _open_sftp_with_progress(const std::shared_ptr<SshSession>& session,
                                                       TransferProgress* progress, QString* error);

    QWidget* m_parent;
    AppPaths m_paths;
    std::function<SSHThread*()> m_current_worker;
};

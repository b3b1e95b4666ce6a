#pragma once

#include <QString>
#include <functional>

#include "common/app_paths.h"

class QWidget;
class SSHThread;

// The main window's two file actions over SFTP on the current session: upload
// one local file into the server's /root, download the server's /root/ip tree
// into a local folder. Both run on the GUI thread and block it while they work;
// the session worker keeps reading the shell meanwhile.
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
    bool _upload(const QString& local_path, QString* remote_path, QString* error);

    QWidget* m_parent;
    AppPaths m_paths;
    std::function<SSHThread*()> m_current_worker;
};

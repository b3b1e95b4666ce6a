#include "app/file_transfer_controller.h"

#include <QDir>
#include <QFileInfo>

#include "common/dialogs.h"
#include "session/sftp_transfer.h"
#include "session/ssh_thread.h"

namespace {

std::shared_ptr<SshSession> _session_of(SSHThread* worker) {
    return worker != nullptr ? worker->ssh() : nullptr;
}

}  // namespace

FileTransferController::FileTransferController(QWidget* parent, const AppPaths& paths,
                                               std::function<SSHThread*()> current_worker)
    : m_parent(parent), m_paths(paths), m_current_worker(std::move(current_worker)) {}

QString FileTransferController::start_folder() const {
    const QDir home(m_paths.home());
    const QString desktop = home.filePath(QStringLiteral("Desktop"));
    if (QFileInfo(desktop).isDir()) return desktop;
    return home.filePath(QStringLiteral("桌面"));
}

void FileTransferController::upload_file() {
    if (!_session_of(m_current_worker())) {
        Dialogs::warning(m_parent, QStringLiteral("警告"), QStringLiteral("请先连接到服务器"));
        return;
    }
    const QString local_path =
        Dialogs::open_file_name(m_parent, QStringLiteral("选择要上传的文件"), QString());
    if (local_path.isEmpty()) return;

    QString remote_path;
    QString error;
    if (!_upload(local_path, &remote_path, &error)) {
        Dialogs::critical(m_parent, QStringLiteral("错误"),
                          QStringLiteral("上传文件时发生错误：%1").arg(error));
        return;
    }
    Dialogs::information(m_parent, QStringLiteral("成功"),
                         QStringLiteral("文件已成功上传到 %1").arg(remote_path));
}

bool FileTransferController::_upload(const QString& local_path, QString* remote_path,
                                     QString* error) {
    // The session may have ended while the file dialog was open.
    const std::shared_ptr<SshSession> session = _session_of(m_current_worker());
    if (!session) {
        *error = QStringLiteral("连接已关闭");
        return false;
    }
    *remote_path =
        QStringLiteral("%1/%2").arg(QLatin1String(kUploadDir), QFileInfo(local_path).fileName());
    const std::shared_ptr<SftpSession> sftp = SftpSession::open(session, error);
    if (!sftp) return false;
    const bool ok = SftpTransfer(sftp).upload(local_path, *remote_path, error);
    sftp->close();
    return ok;
}

void FileTransferController::download_ip_file() {
    const std::shared_ptr<SshSession> session = _session_of(m_current_worker());
    if (!session) {
        Dialogs::warning(m_parent, QStringLiteral("警告"), QStringLiteral("请先连接到服务器"));
        return;
    }
    QString error;
    const std::shared_ptr<SftpSession> sftp = SftpSession::open(session, &error);
    if (!sftp) {
        Dialogs::critical(m_parent, QStringLiteral("错误"),
                          QStringLiteral("下载时发生错误：%1").arg(error));
        return;
    }
    const QString chosen =
        Dialogs::existing_directory(m_parent, QStringLiteral("选择保存目录"), start_folder());
    if (chosen.isEmpty()) {
        sftp->close();
        return;
    }

    const QString local_target = QDir::toNativeSeparators(QDir(chosen).filePath("ip"));
    LocalDir target;
    {
        const LocalDir base = LocalDir::open_path(chosen, &error);
        if (base.is_open()) target = base.subdir("ip", &error);
    }
    if (!target.is_open()) {
        sftp->close();
        Dialogs::warning(m_parent, QStringLiteral("错误"),
                         QStringLiteral("访问目录失败：%1").arg(error));
        return;
    }
    const SftpTransfer::TreeResult result =
        SftpTransfer(sftp).download_tree(QLatin1String(kDownloadDir), target);
    sftp->close();

    if (result.missing) {
        Dialogs::warning(m_parent, QStringLiteral("错误"),
                         QStringLiteral("服务器上不存在 /root/ip 目录"));
    } else if (result.files > 0) {
        Dialogs::information(
            m_parent, QStringLiteral("成功"),
            QStringLiteral("成功下载了 %1 个文件到 %2").arg(result.files).arg(local_target));
    } else {
        Dialogs::warning(m_parent, QStringLiteral("提示"),
                         QStringLiteral("/root/ip目录为空或下载失败"));
    }
}

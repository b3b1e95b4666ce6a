/*
 * Exports the server list to a backup and imports it again, over FTP when that is enabled in the
 * settings and through a local file otherwise. Both directions run the same way: read the FTP
 * settings, try the server behind a progress dialog, and after a failure ask whether to use a
 * local file instead. The FTP helpers report through their result, an error text and m_cancelled,
 * which lets the caller tell a stopped transfer from a failed one. Both import routes end in
 * _import_server_list(), which stores the servers and announces success.
 */
#include "settings/backup_controller.h"

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/dialogs.h"
#include "common/password_protector.h"
#include "common/private_files.h"
#include "common/progress_dialog.h"
#include "settings/backup_file.h"
#include "settings/ftp_client.h"
#include "settings/settings_file.h"

BackupController::BackupController(QWidget* parent, const AppPaths& paths, const QString& db_path,
                                   std::function<void()> load_config)
    : m_parent(parent), m_paths(paths), m_db_path(db_path), m_load_config(std::move(load_config)) {}

// The CA file is asked of the configuration for each transfer, not kept in the controller; whether
// TLS is used comes from the FTP target.
FtpSecurity BackupController::_ftp_security(const ConnectionTarget& ftp) const {
    return FtpSecurity{ftp.tls, Config::load(m_paths).ftp_ca_file};
}

void BackupController::export_data() {
    const PasswordProtector protector = PasswordProtector::for_paths(m_paths);
    QString error;
    const auto servers = BackupFile::read_servers(m_db_path, protector, &error);
    if (!servers) {
        Dialogs::critical(m_parent, QStringLiteral("错误"),
                          QStringLiteral("导出失败: %1").arg(error));
        return;
    }
    // Formatted once, before a destination is chosen, so the FTP copy and a local fallback hold
    // the same bytes.
    const QByteArray backup = BackupFile::format(*servers);
    const auto ftp = SettingsFile::read_target(m_paths.settings_file(SettingsFile::ftp_file_name),
                                               protector, &error);
    if (!ftp) {
        Dialogs::critical(m_parent, QStringLiteral("错误"),
                          QStringLiteral("导出失败: %1").arg(error));
        return;
    }
    if (ftp->enabled) {
        // Cleared here because a member_error skips _export_to_ftp(), and a true left from an
        // earlier transfer would then be shown as a cancellation.
        m_cancelled = false;
        // A target that was read but has a faulty member is not tried: its error becomes the
        // reason given in the fallback question.
        QString ftp_error = ftp->member_error;
        if (ftp_error.isEmpty() && _export_to_ftp(ftp->target, backup, &ftp_error)) {
            Dialogs::information(m_parent, QStringLiteral("成功"),
                                 QStringLiteral("数据已成功备份到FTP服务器！"));
            return;
        }
        // A user who stopped the transfer is not offered the local file; that question is for
        // failures only.
        if (m_cancelled) return ProgressDialog::show_cancelled(m_parent, 0);
        if (!Dialogs::warning_question(
                m_parent, QStringLiteral("警告"),
                QStringLiteral("FTP备份失败: %1\n是否保存到本地？").arg(ftp_error)))
            return;
    }
    const QString path =
        Dialogs::save_file_name(m_parent, QStringLiteral("导出服务器配置"), BackupFile::file_name,
                                QStringLiteral("JSON Files (*.json)"));
    // No file chosen: the export ends without a message.
    if (path.isEmpty()) return;
    if (!BackupFile::write_file(path, backup, &error)) {
        Dialogs::critical(m_parent, QStringLiteral("错误"),
                          QStringLiteral("导出失败: %1").arg(error));
        return;
    }
    Dialogs::information(m_parent, QStringLiteral("成功"),
                         QStringLiteral("数据已成功保存到本地！"));
}

bool BackupController::_export_to_ftp(const ConnectionTarget& ftp, const QByteArray& backup,
                                      QString* error) {
    // The FTP session waits on the server: on a thread of its own, the window
    // showing progress meanwhile.
    const QString temp = m_paths.settings_file(BackupFile::temp_export_name);
    TransferProgress progress;
    progress.set_current(BackupFile::file_name);
    // The size is known before the upload starts; the import has no such figure and sets no total.
    progress.total_bytes.store(backup.size());
    bool ok = false;
    // The work writes ok, error and progress by reference, which holds because run() returns only
    // after it has ended.
    ProgressDialog::run(m_parent, QStringLiteral("备份到FTP服务器"), &progress, [&] {
        FtpClient client(ftp.host, ftp.port, ftp.username, ftp.password, _ftp_security(ftp));
        client.set_progress(&progress);
        // The steps stop at the first failure, whose reason stays in error. Login comes first, so
        // a refused login leaves no clear passwords on disk.
        ok = client.login(error) && make_private_dir(m_paths.settings_dir(), error) &&
             BackupFile::write_file(temp, backup, error) &&
             client.store(temp, BackupFile::file_name, error);
        if (ok) {
            client.quit();
            progress.files.fetch_add(1);
        }
    });
    // It holds clear passwords: gone whatever happened (the work has ended).
    QFile::remove(temp);
    // Looked at by the caller only after a false result: a stop that arrives once the upload has
    // succeeded still counts as success.
    m_cancelled = progress.stopped();
    return ok;
}

void BackupController::import_data() {
    QString error;
    const auto ftp = SettingsFile::read_target(m_paths.settings_file(SettingsFile::ftp_file_name),
                                               PasswordProtector::for_paths(m_paths), &error);
    if (!ftp) {
        Dialogs::critical(m_parent, QStringLiteral("错误"),
                          QStringLiteral("导入失败: %1").arg(error));
        return;
    }
    // With FTP disabled the question is not asked, and both that case and a "no" go on to the
    // local file.
    if (ftp->enabled &&
        Dialogs::question(
            m_parent, QStringLiteral("导入选择"),
            QStringLiteral("是否从FTP服务器导入数据？\n选择\"否\"将从本地文件导入"))) {
        m_cancelled = false;
        QString ftp_error = ftp->member_error;
        // True means the servers are stored and success was already announced. A file that arrives
        // but cannot be parsed or stored also leads to the fallback question.
        if (ftp_error.isEmpty() && _import_from_ftp(ftp->target, &ftp_error)) return;
        if (m_cancelled) return ProgressDialog::show_cancelled(m_parent, 0);
        if (!Dialogs::warning_question(
                m_parent, QStringLiteral("警告"),
                QStringLiteral("从FTP导入失败: %1\n是否从本地文件导入？").arg(ftp_error)))
            return;
    }
    const QString path = Dialogs::open_file_name(m_parent, QStringLiteral("导入服务器配置"),
                                                 QString(), QStringLiteral("JSON Files (*.json)"));
    if (path.isEmpty()) return;
    const auto servers = BackupFile::parse_file(path, &error);
    // error holds the reason of whichever step failed, parsing or storing; success needs no
    // message here.
    if (!servers || !_import_server_list(*servers, &error))
        Dialogs::critical(m_parent, QStringLiteral("错误"),
                          QStringLiteral("导入失败: %1").arg(error));
}

bool BackupController::_import_from_ftp(const ConnectionTarget& ftp, QString* error) {
    // The download is written into this directory, so it must exist before the transfer starts.
    if (!make_private_dir(m_paths.settings_dir(), error)) return false;
    const QString temp = m_paths.settings_file(BackupFile::temp_import_name);
    TransferProgress progress;
    progress.set_current(BackupFile::file_name);
    bool ok = false;
    ProgressDialog::run(m_parent, QStringLiteral("从FTP服务器导入"), &progress, [&] {
        FtpClient client(ftp.host, ftp.port, ftp.username, ftp.password, _ftp_security(ftp));
        client.set_progress(&progress);
        // A file over the size the import accepts is not received past it.
        ok = client.login(error) &&
             client.retrieve(BackupFile::file_name, temp, error, BackupFile::max_size);
        if (ok) client.quit();
    });
    m_cancelled = progress.stopped();
    // The download holds clear passwords: it goes once read, or at once when
    // the download failed or was cancelled (the work has ended).
    const auto servers = ok ? BackupFile::parse_file(temp, error) : std::nullopt;
    QFile::remove(temp);
    // error was filled by the transfer or by the parser, whichever failed.
    if (!servers) return false;
    return _import_server_list(*servers, error);
}

// Shows a message only on success; on failure the caller decides whether to report the error or
// offer another source.
bool BackupController::_import_server_list(const nlohmann::json& server_list, QString* error) {
    if (!BackupFile::import_servers(m_db_path, PasswordProtector::for_paths(m_paths), server_list,
                                    error))
        return false;
    // The callback may be empty, and calling an empty std::function throws. It runs before the
    // message, so the reload has been requested by the time the user reads it.
    if (m_load_config) m_load_config();
    Dialogs::information(m_parent, QStringLiteral("成功"), QStringLiteral("数据已成功导入！"));
    return true;
}

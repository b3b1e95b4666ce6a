#pragma once

#include <QString>
#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "common/app_paths.h"

class QWidget;
struct ConnectionTarget;
struct FtpSecurity;

// The main window's backup and restore actions: export the server list to the
// FTP server or a local file, import it back, with every question and box.
// Created per action; runs on the GUI thread and blocks it during FTP transfers.
class BackupController {
public:
    // load_config is the main window's re-read of the server list, run after a
    // successful import, before its success box.
    BackupController(QWidget* parent, const AppPaths& paths, const QString& db_path,
                     std::function<void()> load_config);

    void export_data();
    void import_data();
    // Merges a parsed list into the database, then load_config and the success
    // box. On failure nothing is kept, nothing is shown and *error is set.
    bool _import_server_list(const nlohmann::json& server_list, QString* error);

private:
    bool _export_to_ftp(const ConnectionTarget& ftp, const QByteArray& backup, QString* error);
    bool _import_from_ftp(const ConnectionTarget& ftp, QString* error);
    // TLS as the settings file asks, with the configured CA bundle.
    FtpSecurity _ftp_security(const ConnectionTarget& ftp) const;

    QWidget* m_parent;
    AppPaths m_paths;
    QString m_db_path;
    std::function<void()> m_load_config;
    bool m_cancelled = false;  // the last FTP transfer was cancelled by the user
};

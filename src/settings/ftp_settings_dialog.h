#pragma once

#include "settings/connection_settings_dialog.h"

class QLabel;

// The FTP backup settings, ftp_settings.json. Non-modal; destroyed when closed.
class FTPSettingsDialog : public ConnectionSettingsDialog {
    Q_OBJECT

public:
    explicit FTPSettingsDialog(const AppPaths& paths, QWidget* parent = nullptr);

    // Creates and shows a new dialog and returns at once.
    static FTPSettingsDialog* open_modeless(const AppPaths& paths, QWidget* parent);

    // "要求TLS加密(FTPS)": checked for a new settings file, as the file says
    // otherwise (a file without the member: unchecked). Unchecked, a one-line
    // warning says that passwords cross the network in clear.
    QCheckBox* tls_checkbox = nullptr;
    QLabel* tls_warning = nullptr;

protected:
    // Connects, logs in and quits, on a thread of its own behind a progress
    // dialog whose "取消" ends the test at once.
    bool _run_test(const QString& host, int port, const QString& username, const QString& password,
                   QString* error) override;
    void _apply_loaded(const SettingsFile::DialogLoad& load) override;
    void _complete_settings(ConnectionSettings* settings) const override;
};

#pragma once

#include "settings/connection_settings_dialog.h"

// The FTP backup settings, ftp_settings.json. Non-modal; destroyed when closed.
class FTPSettingsDialog : public ConnectionSettingsDialog {
    Q_OBJECT

public:
    explicit FTPSettingsDialog(const AppPaths& paths, QWidget* parent = nullptr);

    // Creates and shows a new dialog and returns at once.
    static FTPSettingsDialog* open_modeless(const AppPaths& paths, QWidget* parent);

protected:
    // Connects, logs in and quits.
    bool _run_test(const QString& host, int port, const QString& username, const QString& password,
                   QString* error) override;
};

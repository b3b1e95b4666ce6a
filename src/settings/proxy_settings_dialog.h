#pragma once

#include "settings/connection_settings_dialog.h"

// The SSH tunnel (jump host) settings, proxy_settings.json. Opened modally.
class ProxySettingsDialog : public ConnectionSettingsDialog {
    Q_OBJECT

public:
    explicit ProxySettingsDialog(const AppPaths& paths, QWidget* parent = nullptr);

    // Shows the dialog modally and returns when it is closed.
    static void run(const AppPaths& paths, QWidget* parent);

protected:
    bool _run_test(const QString& host, int port, const QString& username, const QString& password,
                   QString* error) override;

private:
    // Connects a throw-away jump-host object whose status lines go nowhere.
    bool _test_proxy(const QString& host, int port, const QString& username,
                     const QString& password, QString* error);
};

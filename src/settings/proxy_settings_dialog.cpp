/*
 * Supplies the SSH tunnel side of the shared connection-settings dialog: texts, look, and a test
 * that connects to the jump host once. The constructor passes the texts to the base class and then
 * builds the window; run() shows it modally and returns when it closes. For a test, the login data
 * is gathered from the widgets on the GUI thread and copied into a worker, which reports back
 * through a shared result object.
 */
#include "settings/proxy_settings_dialog.h"

#include <QLineEdit>
#include <memory>

#include "common/progress_dialog.h"
#include "common/typed_input.h"
#include "session/known_hosts.h"
#include "session/proxy_manager.h"

namespace {
ConnectionSettingsDialog::Texts proxy_texts() {
    ConnectionSettingsDialog::Texts texts;
    texts.title = QStringLiteral("SSH隧道设置");
    // The password layout: the original 400 x 250 and the "认证方式:" row.
    texts.size = QSize(400, 290);
    texts.with_auth = true;
    // One more row of 40 on the 250 gives the height of 290 set above, so the two numbers belong
    // together.
    texts.row_height = 40;
    texts.check_box = QStringLiteral("启用SSH隧道");
    texts.host_label = QStringLiteral("服务器IP:");
    texts.file_name = SettingsFile::proxy_file_name;
    texts.defaults.port = QStringLiteral("22");
    texts.defaults.username = QStringLiteral("root");
    texts.test_refused = QStringLiteral("请先启用代理服务器");
    texts.test_success = QStringLiteral("代理服务器连接测试成功!");
    texts.saved = QStringLiteral("代理设置已保存");
    texts.save_failure = QStringLiteral("保存代理设置失败: %1");
    texts.load_failure = QStringLiteral("加载代理设置失败: %1");
    return texts;
}

ConnectionSettingsDialog::Look proxy_look() {
    ConnectionSettingsDialog::Look look;
    look.margins = QMargins(15, 10, 15, 10);
    look.spacing = 10;
    look.form_spacing = 8;
    look.buttons_top_margin = 8;
    look.buttons_spacing = 8;
    look.check_box = QStringLiteral(
        "QCheckBox { font-size: 12px; padding: 3px; color: black; }"
        " QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #999;"
        " border-radius: 3px; background-color: white; }"
        " QCheckBox::indicator:checked { background-color: #1a73e8; border: 1px solid #1a73e8; }");
    look.field = QStringLiteral(
        "QLineEdit { padding: 4px 6px; border: 1px solid #dcdcdc; border-radius: 2px;"
        " background-color: white; font-size: 12px; min-height: 22px; }"
        " QLineEdit:focus { border: 1px solid #1a73e8; }");
    look.label = QStringLiteral("QLabel { color: black; font-size: 12px; padding-right: 8px; }");
    look.button = QStringLiteral(
        "QPushButton { padding: 4px 10px; border-radius: 2px; font-size: 12px; min-width: 60px;"
        " min-height: 22px; color: black; background-color: white; border: 1px solid #ddd; }"
        " QPushButton:hover { background-color: #f8f8f8; }");
    return look;
}
}  // namespace

// build() is called from this body and not from the base constructor, where virtual calls would
// not yet reach this class.
ProxySettingsDialog::ProxySettingsDialog(const AppPaths& paths, QWidget* parent)
    : ConnectionSettingsDialog(paths, proxy_texts(), parent) {
    build(proxy_look());
}

// The dialog lives on this stack frame, so it must not be given WA_DeleteOnClose: it is destroyed
// when exec() has returned.
void ProxySettingsDialog::run(const AppPaths& paths, QWidget* parent) {
    ProxySettingsDialog dialog(paths, parent);
    dialog.exec();
}

bool ProxySettingsDialog::_run_test(const QString& host, int port, const QString& username,
                                    const QString& password, QString* error) {
    return _test_proxy(host, port, username, password, error);
}

bool ProxySettingsDialog::_test_proxy(const QString& host, int port, const QString& username,
                                      const QString& password, QString* error) {
    // A jump-host object of the test's own, on a thread of its own: its status
    // lines go nowhere, its connection is closed once the test is over, and a
    // silent jump host never holds the window. "取消" ends the wait at once and
    // the attempt soon after; the work holds copies only.
    struct Outcome {
        bool ok = false;
        QString error;
    };
    // Held by this method and by the worker, whichever ends last; an abandoned attempt can still
    // write here.
    const auto outcome = std::make_shared<Outcome>();
    const QString known_hosts = KnownHosts::default_path(m_paths.settings_dir());
    // Questions beyond the password cannot be asked from here.
    SshCredentials credentials;
    // Method, secret and key file are taken from the widgets now, since the worker must not touch
    // them.
    credentials.method = auth_method();
    // With the agent, text left in the password field is not passed on. The other methods get that
    // field as their secret, a key file login included.
    credentials.secret = credentials.method == AuthMethod::agent ? QString() : password;
    // Passed whatever the method is, with the surrounding blanks of the typed path removed.
    credentials.key_file = strip_text(key_file_input->text());
    const bool finished = ProgressDialog::run_abandonable(
        this, QStringLiteral("测试代理连接"),
        [outcome, known_hosts, host, port, username, credentials](const std::atomic<bool>& cancel) {
            // Created inside the work, so the object lives and dies on the worker's side and an
            // abandoned test does not need the dialog.
            ProxyManager proxy(known_hosts);
            outcome->ok =
                proxy.connect(host, port, username, credentials, &outcome->error, &cancel);
            // Runs after a failed connect as well as after a successful one.
            proxy.close();
        });
    // Returns before outcome is looked at, because the worker may not be done with it. The flag
    // marks the false as a cancel, and *error stays untouched.
    if (!finished) {
        m_test_cancelled = true;
        return false;
    }
    *error = outcome->error;
    return outcome->ok;
}

#include "settings/ftp_settings_dialog.h"

#include "settings/ftp_client.h"

namespace {
ConnectionSettingsDialog::Texts ftp_texts() {
    ConnectionSettingsDialog::Texts texts;
    texts.title = QStringLiteral("FTP设置");
    texts.size = QSize(380, 300);
    texts.check_box = QStringLiteral("启用FTP备份");
    texts.host_label = QStringLiteral("FTP服务器:");
    texts.file_name = SettingsFile::ftp_file_name;
    texts.defaults.port = QStringLiteral("21");
    texts.test_refused = QStringLiteral("请先启用FTP备份");
    texts.test_success = QStringLiteral("FTP服务器连接测试成功!");
    texts.saved = QStringLiteral("FTP设置已保存");
    texts.save_failure = QStringLiteral("保存FTP设置失败: %1");
    texts.load_failure = QStringLiteral("加载FTP设置失败: %1");
    return texts;
}

ConnectionSettingsDialog::Look ftp_look() {
    ConnectionSettingsDialog::Look look;
    look.margins = QMargins(20, 15, 20, 15);
    look.spacing = 15;
    look.form_spacing = 12;
    look.buttons_top_margin = 10;
    look.buttons_spacing = 10;
    look.check_box = QStringLiteral(
        "QCheckBox { font-size: 13px; padding: 5px; }"
        " QCheckBox::indicator { width: 16px; height: 16px; }"
        " QCheckBox::indicator:unchecked { background-color: white; border: 1px solid #999; }"
        " QCheckBox::indicator:checked { background-color: #666; border: 1px solid #666; }");
    look.field = QStringLiteral(
        "QLineEdit { padding: 6px 10px; border: 1px solid #ddd; border-radius: 3px;"
        " background-color: white; selection-background-color: #e8f0fe; font-size: 13px;"
        " min-height: 20px; }"
        " QLineEdit:focus { border: 1px solid #666; }"
        " QLineEdit:disabled { background-color: #f5f5f5; color: #999; }");
    look.label = QStringLiteral("QLabel { color: #333; font-size: 13px; padding-right: 10px; }");
    look.button = QStringLiteral(
        "QPushButton { padding: 5px 12px; border-radius: 3px; font-size: 13px; min-width: 70px;"
        " color: #333; background-color: #f8f9fa; border: 1px solid #ddd; }"
        " QPushButton:hover { background-color: #f1f3f4; }");
    look.save_button = QStringLiteral(
        "QPushButton { padding: 5px 12px; border-radius: 3px; font-size: 13px; min-width: 70px;"
        " color: white; background-color: #666; border: none; }"
        " QPushButton:hover { background-color: #555; }");
    return look;
}
}  // namespace

FTPSettingsDialog::FTPSettingsDialog(const AppPaths& paths, QWidget* parent)
    : ConnectionSettingsDialog(paths, ftp_texts(), parent) {
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);
    build(ftp_look());
}

FTPSettingsDialog* FTPSettingsDialog::open_modeless(const AppPaths& paths, QWidget* parent) {
    auto* dialog = new FTPSettingsDialog(paths, parent);
    dialog->show();
    return dialog;
}

bool FTPSettingsDialog::_run_test(const QString& host, int port, const QString& username,
                                  const QString& password, QString* error) {
    FtpClient client(host, port, username, password);
    if (!client.login(error)) return false;
    client.quit();
    return true;
}

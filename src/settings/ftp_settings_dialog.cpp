/*
 * Supplies the FTP side of a shared connection-settings dialog: its wording and look, a TLS check
 * box with a plain-text warning, and the connection test. The constructor hands the texts to the
 * base class, makes the TLS widgets and then has build() fill the window. _apply_loaded sets the
 * box from what was read, and _complete_settings puts its state into the settings to be stored.
 * _run_test tries a login with the box as it stands, saved or not, on a worker thread that leaves
 * its answer in a small shared object.
 */
#include "settings/ftp_settings_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>
#include <memory>

#include "common/config.h"
#include "common/plain_widgets.h"
#include "common/progress_dialog.h"
#include "settings/ftp_client.h"

namespace {
// A free function because its result is an argument of the base constructor, which runs before the
// dialog's own members exist. The port is text, the form in which the settings file keeps it.
ConnectionSettingsDialog::Texts ftp_texts() {
    ConnectionSettingsDialog::Texts texts;
    texts.title = QStringLiteral("FTP设置");
    texts.size = QSize(380, 360);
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
    // Checked and unchecked differ by fill and border colour alone, as no tick image is given. The
    // constructor puts this style on the TLS box too.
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
    // Closing deletes the object, so it has to be created with new, as open_modeless does.
    setAttribute(Qt::WA_DeleteOnClose);
    const Look look = ftp_look();
    // Made before build(), which loads the file into them.
    tls_checkbox = new QCheckBox(QStringLiteral("要求TLS加密(FTPS)"));
    tls_checkbox->setObjectName("tls_checkbox");
    tls_checkbox->setStyleSheet(look.check_box);
    tls_checkbox->setChecked(true);
    tls_warning = new PlainLabel(QStringLiteral("未加密：密码和备份内容将以明文在网络上传输"));
    tls_warning->setObjectName("tls_warning");
    tls_warning->setStyleSheet(QStringLiteral("QLabel { color: #c00; font-size: 12px; }"));
    build(look);
    // Below the fields, above the buttons.
    auto* column = static_cast<QVBoxLayout*>(layout());
    // The order counts: the box takes index 2 first, so that index 3 is the place right below it.
    // Inserting also gives both widgets a parent; without one, showing the warning would open it
    // as a window of its own.
    column->insertWidget(2, tls_checkbox);
    column->insertWidget(3, tls_warning);
    // toggled is emitted on changes alone, and nothing was connected while build() ran, so the
    // starting visibility and enabled state are set by hand here.
    tls_warning->setVisible(!tls_checkbox->isChecked());
    tls_checkbox->setEnabled(enable_checkbox->isChecked());
    connect(tls_checkbox, &QCheckBox::toggled, tls_warning,
            [this](bool on) { tls_warning->setVisible(!on); });
    connect(enable_checkbox, &QCheckBox::toggled, tls_checkbox, &QCheckBox::setEnabled);
}

void FTPSettingsDialog::_apply_loaded(const SettingsFile::DialogLoad& load) {
    // A new file starts with TLS; one written before the member existed meant plain FTP.
    tls_checkbox->setChecked(!load.exists || load.fields.tls.value_or(false));
}

// Filling the optional makes SettingsFile::format write "tls" even when it is false. Left unset,
// the member would be missing and the next load would show the box unchecked.
void FTPSettingsDialog::_complete_settings(ConnectionSettings* settings) const {
    settings->tls = tls_checkbox->isChecked();
}

// The dialog deletes itself on close, so the returned pointer is good only until then.
FTPSettingsDialog* FTPSettingsDialog::open_modeless(const AppPaths& paths, QWidget* parent) {
    auto* dialog = new FTPSettingsDialog(paths, parent);
    dialog->show();
    return dialog;
}

bool FTPSettingsDialog::_run_test(const QString& host, int port, const QString& username,
                                  const QString& password, QString* error) {
    // A server that never answers would hold the window for the whole connect
    // time-out: the login runs on a thread of its own, the window turning and
    // "取消" ending the wait at once. The work holds copies only, so a
    // cancelled test can end by itself after the dialog has gone.
    struct Outcome {
        bool ok = false;
        QString error;
    };
    // Shared ownership: after a cancel this method returns while the worker may still write its
    // answer, so the answer cannot live on this stack.
    const auto outcome = std::make_shared<Outcome>();
    // The box and the configuration are read here, before the worker starts, because widgets
    // belong to the GUI thread.
    const FtpSecurity security{tls_checkbox->isChecked(), Config::load(m_paths).ftp_ca_file};
    const bool finished = ProgressDialog::run_abandonable(
        this, QStringLiteral("测试FTP连接"),
        [outcome, host, port, username, password, security](const std::atomic<bool>& cancel) {
            FtpClient client(host, port, username, password, security);
            client.set_cancel_flag(&cancel);
            outcome->ok = client.login(&outcome->error);
            if (outcome->ok) client.quit();
        });
    // The worker may still be writing to outcome, so it is not read on this path. The member flag
    // tells a cancel from a failed login, since both return false.
    if (!finished) {
        m_test_cancelled = true;
        return false;
    }
    *error = outcome->error;
    return outcome->ok;
}

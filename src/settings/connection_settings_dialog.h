#pragma once

#include <QDialog>

#include "common/app_paths.h"
#include "settings/settings_file.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The common body of the tunnel and FTP settings dialogs: a check box, four
// fields, "测试连接", "保存" and "取消", and one settings file. The two dialogs
// differ only in their texts, defaults, look and test action.
class ConnectionSettingsDialog : public QDialog {
    Q_OBJECT

public:
    struct Texts {
        QString title;
        QSize size;
        QString check_box;
        QString host_label;
        QString file_name;
        ConnectionSettings defaults;
        QString test_refused;
        QString test_success;
        QString saved;
        QString save_failure;  // with %1 for the error
        QString load_failure;  // with %1 for the error
        // The tunnel's login choice: "认证方式:" after "用户名:", and
        // "密钥文件:" for a key. size is the password layout's; the key row
        // adds one row, the agent takes the password row away.
        bool with_auth = false;
        int row_height = 0;
    };
    struct Look {
        QMargins margins;
        int spacing;
        int form_spacing;
        int buttons_top_margin;
        int buttons_spacing;
        QString check_box;
        QString field;
        QString label;
        QString button;
        QString save_button;
    };

    void toggle_inputs(bool state);
    void test_connection();
    void load_settings();
    void save_settings();

    QCheckBox* enable_checkbox = nullptr;
    QLineEdit* host_input = nullptr;
    QLineEdit* port_input = nullptr;
    QLineEdit* username_input = nullptr;
    QLineEdit* password_input = nullptr;
    // With Texts::with_auth only.
    QComboBox* auth_combo = nullptr;
    QLineEdit* key_file_input = nullptr;
    QPushButton* browse_btn = nullptr;
    AuthMethod auth_method() const;
    void set_auth_method(AuthMethod method);
    // "浏览...": picks the key file, starting in ~/.ssh.
    void browse_key_file();
    QPushButton* test_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* cancel_btn = nullptr;

protected:
    // Builds the widgets and loads the file. Subclasses call it from their constructor.
    ConnectionSettingsDialog(const AppPaths& paths, const Texts& texts, QWidget* parent);
    void build(const Look& look);

    // The dialog's test action with checked values; false with *error on
    // failure. A test the user cancelled sets m_test_cancelled and returns
    // false: no box follows.
    virtual bool _run_test(const QString& host, int port, const QString& username,
                           const QString& password, QString* error) = 0;
    // Members a dialog keeps beyond the five: applied after a load, added
    // before a save.
    virtual void _apply_loaded(const SettingsFile::DialogLoad&) {}
    virtual void _complete_settings(ConnectionSettings*) const {}

    AppPaths m_paths;
    bool m_test_cancelled = false;

private:
    void _add_auth_rows(class QFormLayout* form, const Look& look);
    void _show_rows_for(AuthMethod method);
    // Whether what the chosen login needs is missing: the password, the key
    // file (a passphrase may be empty), nothing for the agent.
    bool _login_missing(const QString& password) const;

    Texts m_texts;
    QLabel* m_key_file_label = nullptr;
    QWidget* m_key_file_row = nullptr;
    QLabel* m_password_label = nullptr;
};

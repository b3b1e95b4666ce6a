#pragma once

#include <QDialog>
#include <optional>

#include "common/password_protector.h"
#include "common/server_record.h"

class AppPaths;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Adds a server to the server database, or changes one. Opened modally by the
// server manager; ends accepted when it saved.
class ServerDialog : public QDialog {
    Q_OBJECT

public:
    // Without a server the dialog adds a new one.
    ServerDialog(const AppPaths& paths, const QString& db_path,
                 const std::optional<ServerRecord>& server, QWidget* parent = nullptr);

    // Validates the fields and writes them; closes the dialog on success and
    // otherwise keeps it open with what was typed.
    void save_server();

    QString db_path() const { return m_db_path; }

    // The login method chosen in "认证方式:"; shows the rows it needs and
    // sizes the dialog to them.
    AuthMethod auth_method() const;
    void set_auth_method(AuthMethod method);
    // "浏览...": picks the key file, starting in ~/.ssh.
    void browse_key_file();

signals:
    // After every successful save, with the saved name.
    void data_updated(const QString& name);

private:
    enum class Outcome { saved, name_taken, failed };

    void _build(const std::optional<ServerRecord>& server);
    void _show_rows_for(AuthMethod method);
    Outcome _store(const ServerRecord& record, QString* error);

    QString m_home;
    QString m_db_path;
    PasswordProtector m_protector;
    std::optional<ServerRecord> m_server;

    QLineEdit* m_name_edit = nullptr;
    QLineEdit* m_ip_edit = nullptr;
    QLineEdit* m_port_edit = nullptr;
    QLineEdit* m_username_edit = nullptr;
    QComboBox* m_auth_combo = nullptr;
    QLabel* m_key_file_label = nullptr;
    QWidget* m_key_file_row = nullptr;
    QLineEdit* m_key_file_edit = nullptr;
    QPushButton* m_browse_btn = nullptr;
    QLabel* m_password_label = nullptr;
    QLineEdit* m_password_edit = nullptr;
    QPushButton* m_save_btn = nullptr;
    QPushButton* m_cancel_btn = nullptr;
};

#pragma once

#include <QMainWindow>
#include <QPointer>

#include "common/app_paths.h"
#include "common/config.h"

class ClickableLabel;
class CustomTextEdit;
class QDialog;
class QFrame;
class QListWidget;
class QPushButton;
class SSHThread;
class Terminal;

// The program's main window.
class SSHClient : public QMainWindow {
    Q_OBJECT

public:
    explicit SSHClient(const AppPaths& paths, QWidget* parent = nullptr);
    ~SSHClient() override;

    const AppPaths& paths() const { return m_paths; }
    const Config& config() const { return m_config; }
    QString db_path() const { return m_db_path; }

    void load_config();
    void open_url(const QString& url);
    void show_about_dialog();
    // The backup dialog, built but not shown (the caller owns it).
    QDialog* create_about_dialog();
    void send_command();

    bool eventFilter(QObject* obj, QEvent* event) override;

    // Widgets that other parts of the window work on.
    ClickableLabel* connection_label = nullptr;
    QPushButton* upload_btn = nullptr;
    QPushButton* download_btn = nullptr;
    ClickableLabel* manage_label = nullptr;
    QFrame* about_menu = nullptr;
    QFrame* settings_menu = nullptr;
    Terminal* terminal = nullptr;
    CustomTextEdit* command_input = nullptr;
    QPushButton* send_btn = nullptr;
    QListWidget* category_list = nullptr;
    QListWidget* command_list = nullptr;

    // The current session worker, or none.
    SSHThread* ssh_thread = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui();
    QWidget* create_menu_bar();
    QFrame* create_popup(const QList<QPair<QString, QString>>& items);
    void show_popup(QFrame* popup, QWidget* label, QFrame* other);

    AppPaths m_paths;
    Config m_config;
    QString m_db_path;
};

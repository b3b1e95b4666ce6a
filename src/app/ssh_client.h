#pragma once

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/command_catalogue.h"
#include "common/app_paths.h"
#include "common/config.h"
#include "common/server_record.h"

class ClickableLabel;
class CustomTextEdit;
class QAction;
class QDialog;
class QFrame;
class FileTransferController;
class OutputFilter;
class QListWidget;
class QListWidgetItem;
class ScriptManager;
class QPushButton;
class QCheckBox;
class QShortcut;
class QStackedWidget;
class SessionLog;
class SSHThread;
class Terminal;
class TerminalView;
class TerminalSettingsDialog;
struct ViewSettings;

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
    void open_manager();
    void open_proxy_settings();
    void open_ftp_settings();
    // "终端设置" in the "设置" popup: the terminal view's font, scrollback,
    // cursor, paste question and log time stamps.
    void open_terminal_settings();
    // That dialog, built but not shown (the caller owns it).
    TerminalSettingsDialog* create_terminal_settings_dialog();
    // Stores the view settings and applies them to the terminal view now.
    void set_view_settings(const ViewSettings& settings);
    void show_about_dialog();
    // The backup dialog, built but not shown (the caller owns it).
    QDialog* create_about_dialog();
    // Session control.
    void connect_ssh(const ServerRecord& server_data);
    void send_command();
    void disconnect_server();
    void handle_connection_error(const QString& error_msg);
    // The shell ended by itself (exit, logout, the server closing it).
    void handle_session_ended();
    void update_proxy_status(const QString& status);
    // The user's choice of view, remembered in view_settings.json. While a
    // session runs it takes effect with the next connection.
    void set_terminal_mode(bool on);
    bool terminal_mode() const { return m_terminal_mode; }
    // Whether the view on show is the terminal view.
    bool showing_terminal_view() const { return m_showing_terminal_view; }

    // Session output on its way to the view (and to the session log).
    void handle_terminal_output(const QString& text);

    // "记录会话...": asks for a file and logs the session's output to it until
    // "停止记录", the session's end or the window's.
    void start_session_log();
    // "停止记录".
    void stop_session_log();
    QString _replace_sensitive_url(const QString& cmd) const;

    // The command catalogue and its panel.
    std::optional<QStringList> get_encrypted_config() const;
    void load_commands();
    void sync_remote_config();
    void on_category_changed(int row);
    void on_command_selected(QListWidgetItem* item);

    // File transfer over SFTP on the session's connection.
    void upload_file();
    void download_ip_file();

    // Backup and restore of the server list.
    void export_data();
    void import_data();
    bool _import_server_list(const nlohmann::json& server_list, QString* error);

    bool eventFilter(QObject* obj, QEvent* event) override;

    // Widgets that other parts of the window work on.
    ClickableLabel* connection_label = nullptr;
    QPushButton* upload_btn = nullptr;
    QPushButton* download_btn = nullptr;
    ClickableLabel* manage_label = nullptr;
    QFrame* about_menu = nullptr;
    QFrame* settings_menu = nullptr;
    // "终端模式" in the "设置" popup.
    QCheckBox* terminal_mode_checkbox = nullptr;
    // The view area: the text view, or the terminal view in terminal mode.
    QStackedWidget* view_stack = nullptr;
    Terminal* terminal = nullptr;
    TerminalView* terminal_view = nullptr;
    CustomTextEdit* command_input = nullptr;
    QPushButton* send_btn = nullptr;
    QListWidget* category_list = nullptr;
    QListWidget* command_list = nullptr;
    // In both views' menus: "记录会话..." while a session runs and nothing is
    // logged, "停止记录" while something is.
    QAction* start_log_action = nullptr;
    QAction* stop_log_action = nullptr;

    // The current session worker, or none. A worker deletes itself once its
    // thread has finished, so the reference empties by itself then too. It
    // makes the jump-host connection itself when the SSH tunnel is on.
    QPointer<SSHThread> ssh_thread;
    // Category name -> (name, command) pairs, in catalogue order.
    CommandCatalogue commands;
    std::unique_ptr<ScriptManager> script_manager;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui();
    QWidget* create_menu_bar();
    QFrame* create_popup(const QList<QPair<QString, QString>>& items);
    void show_popup(QFrame* popup, QWidget* label, QFrame* other);
    void set_connected_state(const QString& name);
    void set_disconnected_state();
    void on_connection_label_double_clicked();
    QString known_hosts_path() const;
    // Asks the running worker to stop and waits up to wait_ms; one still
    // running then is detached and left to end by itself. False then.
    bool _stop_worker(unsigned long wait_ms);
    // Shows the text view or the terminal view.
    void _show_view(bool terminal_view);
    // A line of the program's own ("[系统] ...") in the view on show, and in
    // the session log.
    void _append_notice(const QString& text);
    // The same in the view alone.
    void _show_notice(const QString& text);
    // Ends a running log with the line "[系统] {what} {date time}".
    void _end_session_log(const QString& what);
    // A write to the log failed: it has closed.
    void _on_session_log_stopped(const QString& error);
    void _update_log_actions();
    // Empties the view on show.
    void _clear_view();
    void _apply_view_settings(const ViewSettings& settings);
    // The catalogue's lines, fetched behind a start-up splash; nothing when
    // the user pressed its "跳过" before the fetch ended.
    std::optional<QStringList> _fetch_catalogue() const;
    // Fetches and fills the panel; with replace, what the panel held goes
    // first, unless the fetch was skipped.
    void _load_commands(bool replace);

    AppPaths m_paths;
    Config m_config;
    QString m_db_path;
    std::unique_ptr<OutputFilter> m_output_filter;
    std::unique_ptr<FileTransferController> m_file_transfer;
    std::unique_ptr<SessionLog> m_session_log;
    QString m_server_name;             // the session's, for the log's suggested name
    bool m_catalogue_skipped = false;  // the user skipped a start-up fetch
    bool m_terminal_mode = false;
    bool m_showing_terminal_view = false;
    QShortcut* m_find_shortcut = nullptr;
    QShortcut* m_terminal_find_shortcut = nullptr;
};

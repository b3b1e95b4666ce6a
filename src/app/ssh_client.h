#pragma once

#include <QHash>
#include <QMainWindow>
#include <QSet>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "catalogue/command_catalogue.h"
#include "common/app_paths.h"
#include "common/config.h"
#include "common/server_record.h"
#include "settings/view_settings.h"

class ClickableLabel;
class CustomTextEdit;
class QAction;
class QDialog;
class QFrame;
class QListWidget;
class QListWidgetItem;
class ScriptManager;
class QPushButton;
class QCheckBox;
class QShortcut;
class QMenu;
class QStackedWidget;
class QTabWidget;
class SessionPage;
class SSHThread;
class Terminal;
class TerminalView;
class TerminalSettingsDialog;

// The program's main window: the catalogue, the command box, the menus and
// the sessions, each in a page of its own (SessionPage) on a tab. The tab bar
// shows only while two or more sessions are open. The window's controls act
// on the page in front.
class SSHClient : public QMainWindow {
    Q_OBJECT

public:
    // Pages the window holds at most.
    static constexpr int kMaxSessions = 20;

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
    // Stores the view settings and applies them to every page's terminal view
    // now.
    void set_view_settings(const ViewSettings& settings);
    void show_about_dialog();
    // The backup dialog, built but not shown (the caller owns it).
    QDialog* create_about_dialog();

    // Session control. A connection goes to the page in front while it is the
    // only one and holds no session, otherwise to a new page.
    void connect_ssh(const ServerRecord& server_data);
    // The command box's command to the session in front, or to every
    // connected session while "发送到所有会话" is on.
    void send_command();
    // The session in front.
    void disconnect_server();
    void handle_connection_error(const QString& error_msg);
    // The user's choice of view, remembered in view_settings.json. A page
    // with a session keeps its view: the choice takes effect with its next
    // connection.
    void set_terminal_mode(bool on);
    bool terminal_mode() const { return m_terminal_mode; }
    // Whether the page in front shows the terminal view.
    bool showing_terminal_view() const;

    // Session output for the page in front.
    void handle_terminal_output(const QString& text);
    QString _replace_sensitive_url(const QString& cmd) const;

    // The pages, in tab order, and the one in front.
    QList<SessionPage*> pages() const;
    SessionPage* current_page() const;
    // What the page in front holds.
    SSHThread* ssh_thread() const;
    Terminal* terminal() const;
    TerminalView* terminal_view() const;
    QStackedWidget* view_stack() const;
    QAction* start_log_action() const;
    QAction* stop_log_action() const;

    // A page's tab: its close button (a question first while its session
    // runs) and its menu: "复制会话", "重新连接", "关闭其他".
    void close_tab(int index);
    void duplicate_tab(int index);
    void reconnect_tab(int index);
    void close_other_tabs(int index);
    // The tab's menu as it would open now (the caller owns it).
    QMenu* create_tab_menu(int index);

    // The command catalogue and its panel.
    std::optional<QStringList> get_encrypted_config() const;
    void load_commands();
    void sync_remote_config();
    void on_category_changed(int row);
    void on_command_selected(QListWidgetItem* item);

    // File transfer over SFTP on the connection of the page in front.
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
    // The view area: a page per session.
    QTabWidget* session_tabs = nullptr;
    CustomTextEdit* command_input = nullptr;
    // "发送到所有会话", beside the command box while two or more pages are open.
    QCheckBox* send_to_all = nullptr;
    QPushButton* send_btn = nullptr;
    QListWidget* category_list = nullptr;
    QListWidget* command_list = nullptr;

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
    void on_connection_label_double_clicked();
    // Where a command goes: the page in front while its session runs, or
    // every page whose shell is open while "发送到所有会话" is on.
    QList<SessionPage*> _command_targets() const;
    SessionPage* _page_at(int index) const;
    // A new page, on a tab of its own, in front.
    SessionPage* _add_page();
    // Ends the page's session and drops it; the window always keeps a page.
    void _remove_page(SessionPage* page);
    // A new page for server, unless the window holds as many as it may (a
    // box says so then).
    void _connect_in_new_tab(const ServerRecord& server);
    // The tab's text: its title, "（已结束）" after its session, a mark while
    // it holds output not yet seen.
    void _update_tab(SessionPage* page);
    // The page's name among the others: the server's name ("新会话" before
    // any), with " (2)", " (3)"... after it when another page already has
    // that name. A page keeps its number while its name stays.
    QString _tab_title(SessionPage* page);
    // The titles of these pages, for a question: "甲、甲 (2)".
    QString _tab_titles(const QList<SessionPage*>& pages);
    void _on_current_changed();
    void _on_page_count_changed();
    // The connection label, the transfer buttons and the find keys follow the
    // page in front.
    void _update_front_controls();
    void _set_send_to_all(bool on);
    // The catalogue's lines, fetched behind a start-up splash; nothing when
    // the user pressed its "跳过" before the fetch ended.
    std::optional<QStringList> _fetch_catalogue() const;
    // Fetches and fills the panel; with replace, what the panel held goes
    // first, unless the fetch was skipped.
    void _load_commands(bool replace);
    // Where the window goes on the screen it opens on.
    void _place_on_screen();

    AppPaths m_paths;
    Config m_config;
    QString m_db_path;
    ViewSettings m_view_settings;
    bool m_catalogue_skipped = false;  // the user skipped a start-up fetch
    bool m_terminal_mode = false;
    // Pages in the background that got output since they were last in front.
    QSet<const SessionPage*> m_unseen;
    // Each page's name and its number among the pages of that name.
    QHash<const SessionPage*, QPair<QString, int>> m_titles;
    QShortcut* m_find_shortcut = nullptr;
    QShortcut* m_terminal_find_shortcut = nullptr;
    // Ctrl+Tab, Ctrl+Shift+Tab and Alt+1...9, while two or more pages are open.
    QList<QShortcut*> m_tab_shortcuts;
};

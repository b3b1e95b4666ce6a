#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "common/app_paths.h"
#include "common/config.h"
#include "common/server_record.h"

class FileTransferController;
class OutputFilter;
class QAction;
class QStackedWidget;
class ScriptManager;
class SessionLog;
class SSHThread;
class Terminal;
class TerminalView;
struct ViewSettings;

// One session and all that is its own: the worker (which makes the jump-host
// connection too when the SSH tunnel is on), the text view and the terminal
// view, the output filter, the file transfers and the session log. The main
// window holds pages side by side and sends what its controls do to the page
// in front; a page knows nothing of the others.
class SessionPage : public QWidget {
    Q_OBJECT

public:
    SessionPage(const AppPaths& paths, const Config& config, ScriptManager* scripts,
                QWidget* parent = nullptr);
    ~SessionPage() override;
    Q_DISABLE_COPY(SessionPage)

    // Starts a session with server in the view chosen; what this page showed
    // before goes on in the text view, or is reset in the terminal view. False
    // (after a box) when no worker could be made for the record.
    bool connect_ssh(const ServerRecord& server, bool terminal_mode);
    // Ends the session and empties the view.
    void disconnect_server();
    // The worker's error: a box, then as disconnect_server().
    void handle_connection_error(const QString& error_msg);
    // The shell ended by itself (exit, logout, the server closing it): what it
    // printed last stays readable.
    void handle_session_ended();
    void update_proxy_status(const QString& status);
    // For the page's or the window's closing: the worker is asked to stop and
    // given up to wait_ms, the log ends.
    void close_session(unsigned long wait_ms);

    // A command from the window's box: it and "\n" to the shell, once open.
    void send_command(const QString& command);
    // A catalogue command: straight to the shell as it is, with "\n", once
    // the shell is open.
    void send_catalogue_command(const QString& command);
    // Session output on its way to the view (and to the session log).
    void handle_terminal_output(const QString& text);
    // A line of the program's own ("[系统] ...") in the view on show, and in
    // the session log.
    void append_notice(const QString& text);

    // The view's size has just gone to the shell: what it prints now (a
    // prompt or a full-screen program drawn again) answers that.
    bool answering_size_change() const;

    // A worker exists: the session is being made or runs.
    bool running() const { return !m_worker.isNull(); }
    // The shell is open.
    bool connected() const;
    // This page had a session, and it has ended (by itself, by an error or by
    // the user).
    bool ended() const { return m_has_server && m_worker.isNull(); }
    // The server of the page's last session, for "重新连接" and "复制会话";
    // meaningful with has_server(). Its password stays until the page closes
    // or connects elsewhere, and is wiped then.
    bool has_server() const { return m_has_server; }
    const ServerRecord& server() const { return m_server; }
    SSHThread* worker() const { return m_worker.data(); }

    // The view follows the choice for a page without a session.
    void show_view(bool terminal_mode);
    bool showing_terminal_view() const { return m_showing_terminal_view; }
    void apply_view_settings(const ViewSettings& settings);
    Terminal* terminal() const { return m_terminal; }
    TerminalView* terminal_view() const { return m_terminal_view; }
    QStackedWidget* view_stack() const { return m_view_stack; }

    // "记录会话...": asks for a file and logs the session's output to it until
    // "停止记录", the session's end or the page's.
    void start_session_log();
    // "停止记录".
    void stop_session_log();
    // In both views' menus: "记录会话..." while a session runs and nothing is
    // logged, "停止记录" while something is.
    QAction* start_log_action() const { return m_start_log_action; }
    QAction* stop_log_action() const { return m_stop_log_action; }

    // File transfer over SFTP on the session's connection.
    void upload_file();
    void download_ip_file();

    QString _replace_sensitive_url(const QString& cmd) const;

signals:
    // A session began or ended: the page's name, mark and controls change.
    void state_changed();
    // Output of the session arrived that is news: not the shell answering a
    // size change of the view (answering_size_change()).
    void output_arrived();

private:
    QString known_hosts_path() const;
    // Asks the running worker to stop and waits up to wait_ms; one still
    // running then is detached and left to end by itself. False then.
    bool _stop_worker(unsigned long wait_ms);
    // The same in the view alone.
    void _show_notice(const QString& text);
    // Ends a running log with the line "[系统] {what} {date time}".
    void _end_session_log(const QString& what);
    // A write to the log failed: it has closed.
    void _on_session_log_stopped(const QString& error);
    void _update_log_actions();
    // Empties the view on show.
    void _clear_view();

    AppPaths m_paths;
    ServerRecord m_server;
    bool m_has_server = false;
    // The worker, or none. A worker deletes itself once its thread has
    // finished, so the reference empties by itself then too.
    QPointer<SSHThread> m_worker;
    Terminal* m_terminal = nullptr;
    TerminalView* m_terminal_view = nullptr;
    QStackedWidget* m_view_stack = nullptr;
    bool m_showing_terminal_view = false;
    // Since the view's last size went to the shell.
    QElapsedTimer m_size_sent;
    std::unique_ptr<OutputFilter> m_output_filter;
    std::unique_ptr<FileTransferController> m_file_transfer;
    std::unique_ptr<SessionLog> m_session_log;
    QAction* m_start_log_action = nullptr;
    QAction* m_stop_log_action = nullptr;
};

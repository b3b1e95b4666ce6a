#include "app/session_page.h"

#include <QAction>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>

#include "app/file_transfer_controller.h"
#include "app/output_filter.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "common/plain_text.h"
#include "common/wipe.h"
#include "session/known_hosts.h"
#include "session/ssh_thread.h"
#include "settings/settings_file.h"
#include "settings/view_settings.h"
#include "terminal/session_log.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

namespace {
// The views' least height: with the command panel at its least, the window
// fits its 600 px; the view takes whatever height there is beyond.
constexpr int kViewMinimumHeight = 200;
// How long after a size change the shell's output counts as its answer (a
// prompt or a screen drawn again), network round trip included.
constexpr int kSizeAnswerMs = 1000;

// The view's rule (border, padding, margin) would reach its scroll bars too and
// leave them no room to draw a handle: they get a look of their own, a pale
// track with a rounded grey handle.
const char* const terminal_scroll_bars =
    " QScrollBar:vertical, QScrollBar:horizontal { background-color: #f0f0f0; border: none;"
    " border-radius: 0; padding: 0; margin: 0; }"
    " QScrollBar:vertical { width: 12px; } QScrollBar:horizontal { height: 12px; }"
    " QScrollBar::handle { background-color: #c1c1c1; border: none; border-radius: 4px;"
    " margin: 2px; padding: 0; }"
    " QScrollBar::handle:vertical { min-height: 24px; }"
    " QScrollBar::handle:horizontal { min-width: 24px; }"
    " QScrollBar::handle:hover { background-color: #a8a8a8; }"
    " QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none;"
    " background: none; }"
    " QScrollBar::add-page, QScrollBar::sub-page { background: none; border: none; }";

QString now_text() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A server name as part of a file name: no folder separator, no control
// character, not too long.
QString file_name_part(const QString& name) {
    QString part = name.left(64);
    for (QChar& c : part)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 ||
            c.unicode() == 0x7f)
            c = QLatin1Char('_');
    return part;
}
}  // namespace

SessionPage::SessionPage(const AppPaths& paths, const Config& config, ScriptManager* scripts,
                         QWidget* parent)
    : QWidget(parent),
      m_paths(paths),
      m_output_filter(std::make_unique<OutputFilter>(config, scripts)) {
    m_terminal = new Terminal;
    m_terminal->setObjectName("terminal");
    m_terminal->setFont(QFont(QStringLiteral("Consolas"), 11));
    m_terminal->setMinimumHeight(kViewMinimumHeight);
    m_terminal->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_terminal->setStyleSheet(
        QStringLiteral("* { background-color: white; color: #333333; border: 1px solid #dcdcdc;"
                       " border-radius: 6px; padding: 5px; margin: 0 10px; }") +
        QLatin1String(terminal_scroll_bars));
    m_terminal_view = new TerminalView;
    m_terminal_view->setMinimumHeight(kViewMinimumHeight);
    m_terminal_view->setStyleSheet(
        QStringLiteral("TerminalView { background-color: #282c34; border: 1px solid #3e4451;"
                       " border-radius: 6px; padding: 5px; margin: 0 10px; }") +
        QLatin1String(terminal_scroll_bars));
    m_view_stack = new QStackedWidget;
    m_view_stack->setObjectName("view_stack");
    m_view_stack->addWidget(m_terminal);
    m_view_stack->addWidget(m_terminal_view);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_view_stack);

    m_file_transfer =
        std::make_unique<FileTransferController>(this, m_paths, [this] { return m_worker.data(); });

    m_terminal->set_output_filter(
        [this](const QString& text) { return m_output_filter->filter(text); });
    m_terminal_view->set_text_mask(std::make_shared<OutputTextMask>(m_output_filter.get()));
    // What the terminal view sends goes to the shell of the session on show.
    // Answers to the server's queries may be dropped while the server does
    // not read; what the user sends never is.
    connect(m_terminal_view, &TerminalView::send_signal, this,
            [this](const QByteArray& bytes, bool answers) {
                if (!m_worker || !m_showing_terminal_view) return;
                if (answers) {
                    m_worker->write_answer(bytes);
                    return;
                }
                QString error;
                if (!m_worker->write_shell(bytes, &error))
                    console_line(QStringLiteral("发送命令失败: %1").arg(error));
            });
    connect(m_terminal_view, &TerminalView::size_changed, this, [this](int cols, int rows) {
        if (!m_worker || !m_showing_terminal_view) return;
        m_worker->resize_terminal(cols, rows);
        m_size_sent.start();
    });
    // The worker stops reading the shell while the view is behind: it learns
    // here what the view has shown.
    const auto consumed = [this](qint64 units) {
        if (m_worker) m_worker->output_consumed(units);
    };
    connect(m_terminal, &Terminal::output_consumed, this, consumed);
    connect(m_terminal_view, &TerminalView::output_consumed, this, consumed);
    connect(m_terminal_view, &TerminalView::link_activated, this,
            [](const QUrl& target) { QDesktopServices::openUrl(target); });

    m_session_log = std::make_unique<SessionLog>();
    // The log gets the masking the views apply, line by line.
    m_session_log->set_mask(
        [this](const QString& line) { return m_output_filter->_replace_sensitive_url(line); });
    // Queued: the box is not shown from inside the write that failed.
    connect(m_session_log.get(), &SessionLog::stopped, this, &SessionPage::_on_session_log_stopped,
            Qt::QueuedConnection);
    m_start_log_action = new QAction(QStringLiteral("记录会话..."), this);
    m_start_log_action->setObjectName("start_log_action");
    m_stop_log_action = new QAction(QStringLiteral("停止记录"), this);
    m_stop_log_action->setObjectName("stop_log_action");
    connect(m_start_log_action, &QAction::triggered, this, &SessionPage::start_session_log);
    connect(m_stop_log_action, &QAction::triggered, this, &SessionPage::stop_session_log);
    m_terminal->set_session_actions({m_start_log_action, m_stop_log_action});
    m_terminal_view->set_session_actions({m_start_log_action, m_stop_log_action});
    _update_log_actions();
}

SessionPage::~SessionPage() {
    wipe(m_server.password);
    _end_session_log(QStringLiteral("会话已结束"));
    if (m_worker) {
        // The worker deletes itself once its thread ends; nothing may reach
        // this page after it is gone.
        m_worker->disconnect(this);
        m_worker->stop();
    }
}

QString SessionPage::known_hosts_path() const {
    return KnownHosts::default_path(m_paths.settings_dir());
}

bool SessionPage::connected() const {
    return m_worker && m_worker->has_channel();
}

bool SessionPage::connect_ssh(const ServerRecord& server_data, bool terminal_mode) {
    if (server_data.name.isEmpty() && server_data.ip.isEmpty() && server_data.username.isEmpty())
        return false;
    // A page holds one session at a time.
    if (m_worker) {
        if (m_worker->isRunning()) _stop_worker(3000);
        m_worker = nullptr;
    }
    // A log belongs to one session.
    _end_session_log(QStringLiteral("会话已结束"));
    QString error;
    const auto fail = [this, &error] {
        Dialogs::critical(this, QStringLiteral("连接错误"), error);
        disconnect_server();
        return false;
    };
    // A port the database kept as text or as a fraction fails like a worker
    // that cannot be made.
    bool port_ok = false;
    const int port =
        server_data.port.type() == QVariant::Double ? 0 : server_data.port.toInt(&port_ok);
    if (!port_ok) {
        error = QStringLiteral("端口号格式错误: %1").arg(server_data.port.toString());
        return fail();
    }
    // The tunnel settings are read afresh for every connection. The worker
    // makes the whole connection, the jump host's included: nothing here
    // waits on the network.
    const auto tunnel = SettingsFile::read_tunnel(m_paths, &error);
    if (!tunnel) return fail();
    SshCredentials credentials;
    credentials.method = server_data.auth;
    credentials.secret = server_data.password;
    credentials.key_file = server_data.key_file;
    SSHThread* worker = nullptr;
    if (tunnel->enabled) {
        const ConnectionTarget& target = tunnel->target;
        const JumpHost jump{target.host,     target.port, target.username,
                            target.password, target.auth, target.key_file};
        worker = new SSHThread(server_data.ip, port, server_data.username, credentials, jump,
                               known_hosts_path());
    } else {
        worker = new SSHThread(server_data.ip, port, server_data.username, credentials, nullptr,
                               known_hosts_path());
    }
    wipe(m_server.password);
    m_server = server_data;
    m_has_server = true;
    // Signals of a worker that has since been replaced or dropped are ignored.
    connect(worker, &SSHThread::output_signal, this, [this, worker](const QString& text) {
        if (worker == m_worker) handle_terminal_output(text);
    });
    connect(worker, &SSHThread::error_signal, this, [this, worker](const QString& text) {
        if (worker == m_worker) handle_connection_error(text);
    });
    connect(worker, &SSHThread::proxy_status_signal, this, [this, worker](const QString& text) {
        if (worker == m_worker) update_proxy_status(text);
    });
    // "[系统] 首次连接 ...": a host key recorded on first contact.
    connect(worker, &SSHThread::notice_signal, this, [this, worker](const QString& text) {
        if (worker == m_worker) append_notice(QStringLiteral("\n%1\n").arg(text));
    });
    connect(worker, &SSHThread::session_ended_signal, this, [this, worker] {
        if (worker == m_worker) handle_session_ended();
    });
    // The server's questions (a one-time code) are asked here while the worker
    // waits; a worker that has been replaced gets no answer.
    connect(worker, &SSHThread::kbdint_signal, this,
            [this, worker](const std::shared_ptr<KbdintRequest>& request) {
                if (worker != m_worker) return request->answer(std::nullopt);
                const KbdintQuestions& asked = request->questions();
                QList<QuestionsDialog::Question> questions;
                for (const KbdintPrompt& prompt : asked.prompts)
                    questions.append({prompt.text, !prompt.echo});
                request->answer(Dialogs::questions(
                    this, QuestionsDialog::asker_text(asked.user, asked.host, asked.jump_host),
                    asked.name, asked.instruction, questions));
            });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // The views report what they have shown (connected with them).
    worker->hold_back_output();
    // The view follows the user's choice from each new connection on.
    show_view(terminal_mode);
    m_output_filter->reset_stream();
    if (terminal_mode) {
        m_terminal_view->reset();
        worker->set_terminal(QStringLiteral("xterm-256color"), m_terminal_view->columns(),
                             m_terminal_view->screen_rows());
        m_terminal_view->setFocus();
    }
    m_worker = worker;
    worker->start();
    _update_log_actions();
    emit state_changed();
    return true;
}

void SessionPage::send_command(const QString& command) {
    if (m_worker) m_worker->send_command(command);
}

void SessionPage::send_catalogue_command(const QString& command) {
    if (!connected()) return;
    QString error;
    if (!m_worker->write_shell((command + "\n").toUtf8(), &error))
        console_line(QStringLiteral("发送命令失败: %1").arg(error));
}

void SessionPage::disconnect_server() {
    console_line(QStringLiteral("执行断开连接操作"));
    try {
        if (m_worker) {
            if (m_worker->isRunning()) {
                console_line(QStringLiteral("SSH线程正在运行，正在终止..."));
                if (!_stop_worker(3000))
                    console_line(QStringLiteral("线程未能及时退出，已留在后台自行结束"));
                console_line(QStringLiteral("SSH线程已终止"));
            }
            m_worker = nullptr;
            console_line(QStringLiteral("SSH线程引用已清空"));
        }
        _end_session_log(QStringLiteral("会话已结束"));
        _update_log_actions();
        _clear_view();
        console_line(QStringLiteral("断开连接操作完成"));
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        console_line(QStringLiteral("断开连接时发生错误: %1").arg(error));
        Dialogs::warning(this, QStringLiteral("断开连接错误"),
                         QStringLiteral("断开连接时发生错误: %1").arg(error));
    }
    emit state_changed();
}

bool SessionPage::_stop_worker(unsigned long wait_ms) {
    QPointer<SSHThread> stopping = m_worker;
    stopping->stop();
    // The wait keeps the event loop turning (input waits meanwhile): the
    // worker needs a few milliseconds, and the window never freezes for them.
    if (!stopping->isFinished()) {
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(stopping, &QThread::finished, &loop, &QEventLoop::quit);
        limit.start(static_cast<int>(wait_ms));
        if (!stopping->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!stopping || stopping->wait(0)) return true;
    // stop() shuts the sockets down, so a worker rarely gets here (a machine
    // too busy to schedule it). It is never killed mid-flight: it is cut off
    // from the page and left to finish, deleting itself when it does.
    SSHThread* worker = stopping.data();
    worker->disconnect(this);
    worker->setParent(nullptr);
    return false;
}

void SessionPage::handle_session_ended() {
    // Like a disconnect, but what the shell printed last stays readable.
    console_line(QStringLiteral("会话已结束"));
    if (m_worker) {
        if (m_worker->isRunning()) _stop_worker(3000);
        m_worker = nullptr;
    }
    _end_session_log(QStringLiteral("会话已结束"));
    _update_log_actions();
    append_notice(QStringLiteral("\n[系统] 会话已结束\n"));
    emit state_changed();
}

void SessionPage::handle_connection_error(const QString& error_msg) {
    Dialogs::critical(this, QStringLiteral("连接错误"), error_msg);
    disconnect_server();
}

void SessionPage::update_proxy_status(const QString& status) {
    append_notice(QStringLiteral("\n[代理] %1").arg(status));
}

void SessionPage::close_session(unsigned long wait_ms) {
    if (m_worker) {
        if (m_worker->isRunning()) _stop_worker(wait_ms);
        m_worker = nullptr;
    }
    _end_session_log(QStringLiteral("会话已结束"));
    _update_log_actions();
}

void SessionPage::show_view(bool terminal_mode) {
    m_showing_terminal_view = terminal_mode;
    m_view_stack->setCurrentWidget(terminal_mode ? static_cast<QWidget*>(m_terminal_view)
                                                 : static_cast<QWidget*>(m_terminal));
}

void SessionPage::apply_view_settings(const ViewSettings& settings) {
    QFont font = m_terminal_view->terminal_font();
    if (!settings.font_family.isEmpty()) font.setFamily(settings.font_family);
    font.setPointSize(settings.font_size);
    m_terminal_view->set_terminal_font(font);
    m_terminal_view->set_scrollback_lines(settings.scrollback_lines);
    m_terminal_view->set_cursor_blink(settings.cursor_blink);
    m_terminal_view->set_confirm_paste(settings.confirm_paste);
}

void SessionPage::append_notice(const QString& text) {
    m_session_log->write_notice(text);
    _show_notice(text);
}

void SessionPage::_show_notice(const QString& text) {
    // A line of its own, whatever the server left unfinished: a sequence the
    // server opened ends here rather than swallowing the notice, and the
    // server's next output starts after it.
    QString lines = text;
    if (!lines.startsWith(QLatin1Char('\n'))) lines.prepend(QLatin1Char('\n'));
    if (!lines.endsWith(QLatin1Char('\n'))) lines.append(QLatin1Char('\n'));
    if (m_showing_terminal_view) {
        m_terminal_view->show_notice(lines);
        return;
    }
    m_output_filter->reset_stream();
    m_terminal->append(visible_controls(lines, QStringLiteral("\n\t")));
}

bool SessionPage::answering_size_change() const {
    return m_size_sent.isValid() && m_size_sent.elapsed() < kSizeAnswerMs;
}

void SessionPage::_clear_view() {
    if (m_showing_terminal_view)
        m_terminal_view->reset();
    else
        m_terminal->clear();
}

void SessionPage::handle_terminal_output(const QString& text) {
    m_session_log->write(text);
    if (!answering_size_change()) emit output_arrived();
    // The terminal view draws colours itself: only the masking applies there,
    // piece by piece as the view parses them (set up with the view).
    if (m_showing_terminal_view) {
        m_terminal_view->feed(text);
        return;
    }
    // Escape and control sequences go as the stream arrives, so that one cut
    // by a chunk boundary leaves no half; the rest of the filtering (the
    // masking) piece by piece as each is shown (set up with the view), shown
    // together once per turn of the event loop.
    const QString stripped = m_output_filter->strip_stream(text);
    // What the stripping took is as good as shown for the worker.
    if (m_worker && stripped.size() < text.size())
        m_worker->output_consumed(text.size() - stripped.size());
    m_terminal->queue_output(stripped);
}

void SessionPage::start_session_log() {
    if (!m_worker || m_session_log->is_open()) return;
    const QString name = file_name_part(m_server.name);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString suggested =
        QDir::home().filePath(name.isEmpty() ? QStringLiteral("会话-%1.log").arg(stamp)
                                             : QStringLiteral("会话-%1-%2.log").arg(name, stamp));
    const QString path = Dialogs::save_file_name(this, QStringLiteral("记录会话"), suggested,
                                                 QStringLiteral("日志文件 (*.log);;所有文件 (*)"));
    // The session may have ended while the dialog was open.
    if (path.isEmpty() || !m_worker) return;
    QString error;
    if (!m_session_log->open(path, ViewSettings::read(m_paths).log_time_stamps, &error)) {
        Dialogs::warning(this, QStringLiteral("记录会话"),
                         QStringLiteral("无法记录会话：%1").arg(error));
        return;
    }
    _update_log_actions();
    const QString notice = QStringLiteral("[系统] 开始记录会话：%1").arg(path);
    m_session_log->write_notice(notice + QLatin1Char('\n'));
    _show_notice(QStringLiteral("\n%1\n").arg(notice));
}

void SessionPage::stop_session_log() {
    _end_session_log(QStringLiteral("停止记录"));
}

void SessionPage::_end_session_log(const QString& what) {
    if (!m_session_log->is_open()) return;
    m_session_log->close(QStringLiteral("[系统] %1 %2").arg(what, now_text()));
    _update_log_actions();
}

void SessionPage::_on_session_log_stopped(const QString& error) {
    _update_log_actions();
    _show_notice(QStringLiteral("\n[系统] 记录已停止：%1\n").arg(error));
    Dialogs::warning(this, QStringLiteral("记录会话"), QStringLiteral("记录已停止：%1").arg(error));
}

void SessionPage::_update_log_actions() {
    const bool logging = m_session_log->is_open();
    m_start_log_action->setEnabled(m_worker && !logging);
    m_stop_log_action->setEnabled(logging);
}

void SessionPage::upload_file() {
    m_file_transfer->upload_file();
}

void SessionPage::download_ip_file() {
    m_file_transfer->download_ip_file();
}

QString SessionPage::_replace_sensitive_url(const QString& cmd) const {
    return m_output_filter->_replace_sensitive_url(cmd);
}

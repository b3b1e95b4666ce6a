#include "app/ssh_client.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplashScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/custom_text_edit.h"
#include "app/file_transfer_controller.h"
#include "app/output_filter.h"
#include "build_config.h"
#include "catalogue/catalogue_client.h"
#include "catalogue/script_manager.h"
#include "common/background_task.h"
#include "common/clickable_label.h"
#include "common/console.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "common/plain_text.h"
#include "common/progress_dialog.h"
#include "common/server_database.h"
#include "servers/server_manager.h"
#include "session/known_hosts.h"
#include "session/ssh_thread.h"
#include "settings/backup_controller.h"
#include "settings/ftp_settings_dialog.h"
#include "settings/proxy_settings_dialog.h"
#include "settings/settings_file.h"
#include "settings/terminal_settings_dialog.h"
#include "settings/view_settings.h"
#include "terminal/paste_text.h"
#include "terminal/session_log.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

namespace {
const char* const menu_label_style =
    "QLabel { color: #000000; padding: 6px 8px; border-radius: 4px; font-size: 12px; margin: 0; }"
    " QLabel:hover { background-color: #f0f0f0; }";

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

const char* const application_style =
    "QWidget { background-color: #f5f5f5; color: #333333; font-family: \"Arial\", \"Helvetica\"; }"
    " QTableView, QTableWidget { background-color: white; color: #333333;"
    " alternate-background-color: #f0f0f0; gridline-color: #d0d0d0;"
    " selection-background-color: #0078d7; selection-color: white; }"
    " QPushButton { background-color: white; color: #333333; border: 1px solid #dcdcdc; }"
    " QListWidget { background-color: white; color: #333333; }";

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

QString window_title(const Config& config) {
    return QStringLiteral("KorvelSSH工具 %1 %2")
        .arg(QStringLiteral(KORVEL_TITLE_VERSION), config.contact_handle);
}
}  // namespace

SSHClient::SSHClient(const AppPaths& paths, QWidget* parent)
    : QMainWindow(parent), m_paths(paths), m_config(Config::load(paths)) {
    m_db_path = resolve_database_path(m_paths);

    const QString icon = QDir(m_paths.packaged() ? m_paths.resource_dir() : m_paths.program_dir())
                             .filePath("ssh.ico");
    if (QFileInfo::exists(icon)) setWindowIcon(QIcon(icon));

    connection_label = new ClickableLabel;
    connection_label->setObjectName("connection_label");
    // It shows a server name, which may come from an imported backup.
    connection_label->setTextFormat(Qt::PlainText);
    connection_label->setStyleSheet(
        "QLabel { color: #000000; font-size: 13px; padding: 8px 15px; margin: 0 5px;"
        " background-color: #f0f0f0; border: 1px solid #dcdcdc; border-radius: 4px; }"
        " QLabel:hover { background-color: #e0e0e0; }");
    connection_label->hide();
    connect(connection_label, &ClickableLabel::pressed, this,
            [] { console_line(QStringLiteral("连接标签被点击")); });
    connect(connection_label, &ClickableLabel::double_clicked, this,
            &SSHClient::on_connection_label_double_clicked);

    init_ui();
    m_file_transfer = std::make_unique<FileTransferController>(
        this, m_paths, [this] { return ssh_thread.data(); });
    connect(upload_btn, &QPushButton::clicked, this, &SSHClient::upload_file);
    connect(download_btn, &QPushButton::clicked, this, &SSHClient::download_ip_file);

    terminal->setStyleSheet(
        QStringLiteral("* { background-color: white; color: #333333; border: 1px solid #dcdcdc;"
                       " border-radius: 6px; padding: 5px; margin: 0 10px; }") +
        QLatin1String(terminal_scroll_bars));

    load_config();

    load_commands();
    if (m_paths.packaged()) sync_remote_config();

    script_manager = std::make_unique<ScriptManager>(m_paths, m_config);
    m_output_filter = std::make_unique<OutputFilter>(m_config, script_manager.get());

    qApp->setStyleSheet(QString::fromLatin1(application_style));
    setWindowTitle(window_title(m_config));

    terminal->set_output_filter(
        [this](const QString& text) { return m_output_filter->filter(text); });
    terminal_view->set_text_mask(std::make_shared<OutputTextMask>(m_output_filter.get()));
    // What the terminal view sends goes to the shell of the session on show.
    connect(terminal_view, &TerminalView::send_signal, this, [this](const QByteArray& bytes) {
        if (!ssh_thread || !m_showing_terminal_view) return;
        QString error;
        if (!ssh_thread->write_shell(bytes, &error))
            console_line(QStringLiteral("发送命令失败: %1").arg(error));
    });
    connect(terminal_view, &TerminalView::size_changed, this, [this](int cols, int rows) {
        if (ssh_thread && m_showing_terminal_view) ssh_thread->resize_terminal(cols, rows);
    });
    // The worker stops reading the shell while the view is behind: it learns
    // here what the view has shown.
    const auto consumed = [this](qint64 units) {
        if (ssh_thread) ssh_thread->output_consumed(units);
    };
    connect(terminal, &Terminal::output_consumed, this, consumed);
    connect(terminal_view, &TerminalView::output_consumed, this, consumed);
    connect(terminal_view, &TerminalView::link_activated, this,
            [](const QString& address) { QDesktopServices::openUrl(QUrl(address)); });

    m_session_log = std::make_unique<SessionLog>();
    // The log gets the masking the views apply, line by line.
    m_session_log->set_mask(
        [this](const QString& line) { return m_output_filter->_replace_sensitive_url(line); });
    // Queued: the box is not shown from inside the write that failed.
    connect(m_session_log.get(), &SessionLog::stopped, this, &SSHClient::_on_session_log_stopped,
            Qt::QueuedConnection);
    start_log_action = new QAction(QStringLiteral("记录会话..."), this);
    start_log_action->setObjectName("start_log_action");
    stop_log_action = new QAction(QStringLiteral("停止记录"), this);
    stop_log_action->setObjectName("stop_log_action");
    connect(start_log_action, &QAction::triggered, this, &SSHClient::start_session_log);
    connect(stop_log_action, &QAction::triggered, this, &SSHClient::stop_session_log);
    terminal->set_session_actions({start_log_action, stop_log_action});
    terminal_view->set_session_actions({start_log_action, stop_log_action});
    _update_log_actions();
    {
        const QSignalBlocker quiet(terminal_mode_checkbox);
        const ViewSettings settings = ViewSettings::read(m_paths);
        m_terminal_mode = settings.terminal_mode;
        terminal_mode_checkbox->setChecked(m_terminal_mode);
        _apply_view_settings(settings);
    }
    _show_view(m_terminal_mode);
}

void SSHClient::set_terminal_mode(bool on) {
    if (terminal_mode_checkbox->isChecked() != on) {
        const QSignalBlocker quiet(terminal_mode_checkbox);
        terminal_mode_checkbox->setChecked(on);
    }
    if (on == m_terminal_mode) return;
    m_terminal_mode = on;
    // The other view settings stay as they are in the file.
    ViewSettings settings = ViewSettings::read(m_paths);
    settings.terminal_mode = on;
    QString error;
    if (!settings.write(m_paths, &error))
        console_line(QStringLiteral("保存显示设置失败: %1").arg(error));
    // A running session keeps its view (its terminal was set when it started).
    if (!ssh_thread) _show_view(on);
}

void SSHClient::_show_view(bool terminal_mode) {
    m_showing_terminal_view = terminal_mode;
    view_stack->setCurrentWidget(terminal_mode ? static_cast<QWidget*>(terminal_view)
                                               : static_cast<QWidget*>(terminal));
    m_find_shortcut->setEnabled(!terminal_mode);
    m_terminal_find_shortcut->setEnabled(terminal_mode);
}

void SSHClient::_append_notice(const QString& text) {
    m_session_log->write_notice(text);
    _show_notice(text);
}

void SSHClient::_show_notice(const QString& text) {
    if (!m_showing_terminal_view) {
        terminal->append(text);
        return;
    }
    QString lines = text;
    lines.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    terminal_view->feed(lines);
}

void SSHClient::_clear_view() {
    if (m_showing_terminal_view)
        terminal_view->reset();
    else
        terminal->clear();
}

SSHClient::~SSHClient() {
    _end_session_log(QStringLiteral("会话已结束"));
    if (ssh_thread) {
        // The worker deletes itself once its thread ends; nothing may reach
        // this window after it is gone.
        ssh_thread->disconnect(this);
        ssh_thread->stop();
    }
}

QString SSHClient::known_hosts_path() const {
    return KnownHosts::default_path(m_paths.settings_dir());
}

void SSHClient::init_ui() {
    setWindowTitle(window_title(m_config));
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int screen_width = screen ? screen->geometry().width() : 1200;
    setGeometry((screen_width - 1200) / 2, 200, 1200, 600);

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 5, 0, 5);
    layout->setSpacing(3);

    // The status row stays empty: the connection label lives in the connection row.
    auto* status_row = new QHBoxLayout;
    status_row->setContentsMargins(10, 5, 10, 5);
    status_row->addStretch();
    layout->addLayout(status_row);

    layout->addWidget(create_menu_bar());

    auto* connection_row = new QHBoxLayout;
    connection_row->setContentsMargins(10, 3, 10, 3);
    upload_btn = new QPushButton(QStringLiteral("上传到服务器"));
    download_btn = new QPushButton(QStringLiteral("下载文件到本地"));
    upload_btn->setObjectName("upload_btn");
    download_btn->setObjectName("download_btn");
    for (QPushButton* button : {upload_btn, download_btn}) {
        button->setFlat(true);
        button->setStyleSheet(
            "QPushButton { border: none; background: transparent; color: black;"
            " font-size: 13px; }");
        button->hide();
    }
    connection_row->addWidget(connection_label);
    connection_row->addWidget(upload_btn);
    connection_row->addWidget(download_btn);
    connection_row->addStretch();
    layout->addLayout(connection_row);

    terminal = new Terminal;
    terminal->setObjectName("terminal");
    terminal->setFont(QFont(QStringLiteral("Consolas"), 11));
    terminal->setMinimumHeight(350);
    terminal->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    terminal->setStyleSheet(
        QStringLiteral("* { background-color: #282c34; color: #abb2bf; border: 1px solid #3e4451;"
                       " border-radius: 6px; padding: 5px; margin: 0 10px; }") +
        QLatin1String(terminal_scroll_bars));
    terminal_view = new TerminalView;
    terminal_view->setMinimumHeight(350);
    terminal_view->setStyleSheet(
        QStringLiteral("TerminalView { background-color: #282c34; border: 1px solid #3e4451;"
                       " border-radius: 6px; padding: 5px; margin: 0 10px; }") +
        QLatin1String(terminal_scroll_bars));
    view_stack = new QStackedWidget;
    view_stack->setObjectName("view_stack");
    view_stack->addWidget(terminal);
    view_stack->addWidget(terminal_view);
    layout->addWidget(view_stack, 2);

    auto* input_row = new QHBoxLayout;
    input_row->setContentsMargins(10, 3, 10, 3);
    input_row->setSpacing(10);
    command_input = new CustomTextEdit;
    command_input->setObjectName("command_input");
    command_input->setFixedHeight(45);
    command_input->setFont(QFont(QStringLiteral("Consolas"), 11));
    command_input->setPlaceholderText(QStringLiteral("请输入命令..."));
    command_input->setStyleSheet(
        "QTextEdit { padding: 10px; border: 1px solid #dcdcdc; border-radius: 4px;"
        " background-color: white; font-size: 14px; color: black; }"
        " QTextEdit:focus { border: 1px solid #1a73e8; }");
    send_btn = new QPushButton(QStringLiteral("发送"));
    send_btn->setObjectName("send_btn");
    send_btn->setFixedSize(80, 45);
    send_btn->setStyleSheet(
        "QPushButton { padding: 8px 15px; background-color: white; border: 1px solid #dcdcdc;"
        " border-radius: 4px; font-size: 13px; color: black; font-weight: 500; }"
        " QPushButton:hover { background-color: #f5f5f5; }"
        " QPushButton:pressed { background-color: #e0e0e0; }");
    input_row->addWidget(command_input, 1);
    input_row->addWidget(send_btn);
    layout->addLayout(input_row);

    auto* command_row = new QHBoxLayout;
    command_row->setContentsMargins(10, 3, 10, 3);
    command_row->setSpacing(10);
    category_list = new QListWidget;
    command_list = new QListWidget;
    category_list->setObjectName("category_list");
    command_list->setObjectName("command_list");
    const QString list_style = QStringLiteral(
        "QListWidget { border: 1px solid #dcdcdc; border-radius: 4px; background-color: white;"
        " padding: 8px; color: black; }"
        " QListWidget::item { padding: 10px; border-radius: 4px; margin: 2px 0; }"
        " QListWidget::item:hover { background-color: #f5f5f5; }"
        " QListWidget::item:selected { background-color: #e8e8e8; color: black; }");
    for (QListWidget* list : {category_list, command_list}) {
        list->setFont(QFont(QStringLiteral("Arial"), 11));
        list->setMinimumHeight(260);
        list->setStyleSheet(list_style);
    }
    category_list->setFixedWidth(220);
    command_row->addWidget(category_list);
    command_row->addWidget(command_list);
    layout->addLayout(command_row);

    connect(send_btn, &QPushButton::clicked, this, &SSHClient::send_command);
    connect(category_list, &QListWidget::currentRowChanged, this, &SSHClient::on_category_changed);
    connect(command_list, &QListWidget::itemDoubleClicked, this, &SSHClient::on_command_selected);
    // Ctrl+F finds in the view wherever the focus is (the command box has no
    // use for it). In the terminal view Ctrl+F belongs to the shell: there it
    // is Ctrl+Shift+F.
    m_find_shortcut = new QShortcut(QKeySequence::Find, this);
    connect(m_find_shortcut, &QShortcut::activated, terminal, &Terminal::open_find_bar);
    m_terminal_find_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F")), this);
    connect(m_terminal_find_shortcut, &QShortcut::activated, terminal_view,
            &TerminalView::open_find_bar);
    m_terminal_find_shortcut->setEnabled(false);
    // Mouse presses reach the box's viewport, keys the box itself.
    command_input->installEventFilter(this);
    command_input->viewport()->installEventFilter(this);
}

QWidget* SSHClient::create_menu_bar() {
    auto* bar = new QWidget;
    bar->setObjectName("menu_bar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(0);

    auto* about_label = new ClickableLabel(QStringLiteral("关于"));
    auto* settings_label = new ClickableLabel(QStringLiteral("设置"));
    auto* backup_label = new ClickableLabel(QStringLiteral("备份"));
    manage_label = new ClickableLabel(QStringLiteral("管理"));
    about_label->setObjectName("about_label");
    settings_label->setObjectName("settings_label");
    backup_label->setObjectName("backup_label");
    manage_label->setObjectName("manage_label");
    for (ClickableLabel* label : {about_label, settings_label, backup_label, manage_label}) {
        label->setStyleSheet(QString::fromLatin1(menu_label_style));
        row->addWidget(label);
    }
    row->addStretch();

    about_menu = create_popup({{QStringLiteral("软件官网"), m_config.website_url},
                               {QStringLiteral("服务器租用"), m_config.hosting_url},
                               {QStringLiteral("TG频道"), m_config.channel_url},
                               {QStringLiteral("GitHub仓库"), m_config.repository_url},
                               {QStringLiteral("视频教程"), m_config.tutorial_url}});
    about_menu->setObjectName("about_menu");
    settings_menu = create_popup(
        {{QStringLiteral("SSH隧道"), QString()}, {QStringLiteral("FTP设置"), QString()}});
    settings_menu->setObjectName("settings_menu");
    terminal_mode_checkbox = new QCheckBox(QStringLiteral("终端模式"), settings_menu);
    terminal_mode_checkbox->setObjectName("terminal_mode");
    terminal_mode_checkbox->setToolTip(
        QStringLiteral("用真正的终端显示会话（vim、top 等全屏程序可用）。连接中切换时，从下一次连接起生效"));
    terminal_mode_checkbox->setStyleSheet(
        "QCheckBox { padding: 8px 20px; color: black; font-size: 12px; border: none;"
        " border-radius: 0; }"
        " QCheckBox:hover { background-color: #f0f0f0; }");
    settings_menu->layout()->addWidget(terminal_mode_checkbox);
    connect(terminal_mode_checkbox, &QCheckBox::toggled, this, &SSHClient::set_terminal_mode);
    auto* terminal_settings = new ClickableLabel(QStringLiteral("终端设置"), settings_menu);
    terminal_settings->setObjectName(QStringLiteral("终端设置"));
    settings_menu->layout()->addWidget(terminal_settings);
    connect(terminal_settings, &ClickableLabel::pressed, this, &SSHClient::open_terminal_settings);

    connect(about_label, &ClickableLabel::pressed, this,
            [this, about_label] { show_popup(about_menu, about_label, settings_menu); });
    connect(settings_label, &ClickableLabel::pressed, this,
            [this, settings_label] { show_popup(settings_menu, settings_label, about_menu); });
    connect(backup_label, &ClickableLabel::pressed, this, &SSHClient::show_about_dialog);
    connect(manage_label, &ClickableLabel::pressed, this, &SSHClient::open_manager);
    connect(settings_menu->findChild<ClickableLabel*>(QStringLiteral("SSH隧道")),
            &ClickableLabel::pressed, this, &SSHClient::open_proxy_settings);
    connect(settings_menu->findChild<ClickableLabel*>(QStringLiteral("FTP设置")),
            &ClickableLabel::pressed, this, &SSHClient::open_ftp_settings);
    return bar;
}

QFrame* SSHClient::create_popup(const QList<QPair<QString, QString>>& items) {
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setStyleSheet(
        "* { background-color: white; border: 1px solid #dcdcdc; border-radius: 4px; }"
        " QLabel { padding: 8px 20px; color: black; font-size: 12px; }"
        " QLabel:hover { background-color: #f0f0f0; }");
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 5, 0, 5);
    layout->setSpacing(0);
    for (const auto& item : items) {
        auto* label = new ClickableLabel(item.first, popup);
        label->setObjectName(item.first);
        if (!item.second.isEmpty()) {
            label->setProperty("url", item.second);
            connect(label, &ClickableLabel::pressed, this,
                    [this, url = item.second] { open_url(url); });
        }
        layout->addWidget(label);
    }
    popup->hide();
    return popup;
}

void SSHClient::show_popup(QFrame* popup, QWidget* label, QFrame* other) {
    if (other->isVisible()) other->hide();
    popup->move(label->mapToGlobal(QPoint(0, label->height())));
    popup->show();
}

void SSHClient::open_url(const QString& url) {
    QDesktopServices::openUrl(QUrl(url));
    about_menu->hide();
}

void SSHClient::show_about_dialog() {
    QScopedPointer<QDialog> dialog(create_about_dialog());
    dialog->exec();
}

QDialog* SSHClient::create_about_dialog() {
    auto* dialog = new QDialog(this);
    dialog->setObjectName("backup_dialog");
    dialog->setWindowTitle(QStringLiteral("数据备份"));
    dialog->setFixedWidth(400);
    auto* layout = new QVBoxLayout(dialog);

    auto* version = new QLabel(QStringLiteral("KorvelSSH工具 v%1").arg(KORVEL_PROGRAM_VERSION));
    version->setAlignment(Qt::AlignCenter);
    version->setStyleSheet("font-weight: bold; font-size: 14px; margin: 10px; color: black;");
    layout->addWidget(version);

    auto* buttons = new QHBoxLayout;
    auto* export_btn = new QPushButton(QStringLiteral("导出数据"));
    auto* import_btn = new QPushButton(QStringLiteral("导入数据"));
    export_btn->setObjectName("export_btn");
    import_btn->setObjectName("import_btn");
    connect(export_btn, &QPushButton::clicked, this, &SSHClient::export_data);
    connect(import_btn, &QPushButton::clicked, this, &SSHClient::import_data);
    for (QPushButton* button : {export_btn, import_btn}) {
        button->setStyleSheet(
            "QPushButton { padding: 8px 20px; border-radius: 4px; background-color: white;"
            " color: black; border: 1px solid #dcdcdc; }"
            " QPushButton:hover { background-color: #f5f5f5; }");
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    auto* notice = new QLabel(m_config.rights_notice);
    notice->setTextFormat(Qt::PlainText);
    notice->setAlignment(Qt::AlignCenter);
    notice->setStyleSheet("color: black; margin: 10px;");
    layout->addWidget(notice);
    return dialog;
}

void SSHClient::open_manager() {
    ServerManager manager(
        m_paths, [this](const ServerRecord& server) { connect_ssh(server); }, this);
    connect(&manager, &ServerManager::server_dialog_data_updated, this, [this] { load_config(); });
    if (manager.exec() == QDialog::Accepted) load_config();
}

void SSHClient::open_proxy_settings() {
    settings_menu->hide();
    ProxySettingsDialog::run(m_paths, this);
}

void SSHClient::open_ftp_settings() {
    settings_menu->hide();
    FTPSettingsDialog::open_modeless(m_paths, this);
}

void SSHClient::open_terminal_settings() {
    settings_menu->hide();
    QScopedPointer<TerminalSettingsDialog> dialog(create_terminal_settings_dialog());
    if (dialog->exec() == QDialog::Accepted) set_view_settings(dialog->settings());
}

TerminalSettingsDialog* SSHClient::create_terminal_settings_dialog() {
    return new TerminalSettingsDialog(ViewSettings::read(m_paths),
                                      QFontInfo(terminal_view->font()).family(), this);
}

void SSHClient::set_view_settings(const ViewSettings& chosen) {
    // The view (terminal mode) is the checkbox's: kept as the file has it.
    ViewSettings settings = chosen;
    settings.terminal_mode = ViewSettings::read(m_paths).terminal_mode;
    QString error;
    if (!settings.write(m_paths, &error))
        console_line(QStringLiteral("保存显示设置失败: %1").arg(error));
    _apply_view_settings(settings);
}

void SSHClient::_apply_view_settings(const ViewSettings& settings) {
    QFont font = terminal_view->font();
    if (!settings.font_family.isEmpty()) font.setFamily(settings.font_family);
    font.setPointSize(settings.font_size);
    terminal_view->set_terminal_font(font);
    terminal_view->set_scrollback_lines(settings.scrollback_lines);
    terminal_view->set_cursor_blink(settings.cursor_blink);
    terminal_view->set_confirm_paste(settings.confirm_paste);
}

void SSHClient::upload_file() {
    m_file_transfer->upload_file();
}

void SSHClient::download_ip_file() {
    m_file_transfer->download_ip_file();
}

void SSHClient::export_data() {
    BackupController(this, m_paths, m_db_path, [this] { load_config(); }).export_data();
}

void SSHClient::import_data() {
    BackupController(this, m_paths, m_db_path, [this] { load_config(); }).import_data();
}

bool SSHClient::_import_server_list(const nlohmann::json& server_list, QString* error) {
    return BackupController(this, m_paths, m_db_path, [this] { load_config(); })
        ._import_server_list(server_list, error);
}

void SSHClient::handle_terminal_output(const QString& text) {
    m_session_log->write(text);
    // The terminal view draws colours itself: only the masking applies there,
    // piece by piece as the view parses them (set up with the view).
    if (m_showing_terminal_view) {
        terminal_view->feed(text);
        return;
    }
    // Escape and control sequences go as the stream arrives, so that one cut
    // by a chunk boundary leaves no half; the rest of the filtering (the
    // masking) piece by piece as each is shown (set up with the view), shown
    // together once per turn of the event loop.
    const QString stripped = m_output_filter->strip_stream(text);
    // What the stripping took is as good as shown for the worker.
    if (ssh_thread && stripped.size() < text.size())
        ssh_thread->output_consumed(text.size() - stripped.size());
    terminal->queue_output(stripped);
}

void SSHClient::start_session_log() {
    if (!ssh_thread || m_session_log->is_open()) return;
    const QString name = file_name_part(m_server_name);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString suggested =
        QDir::home().filePath(name.isEmpty() ? QStringLiteral("会话-%1.log").arg(stamp)
                                             : QStringLiteral("会话-%1-%2.log").arg(name, stamp));
    const QString path = Dialogs::save_file_name(this, QStringLiteral("记录会话"), suggested,
                                                 QStringLiteral("日志文件 (*.log);;所有文件 (*)"));
    // The session may have ended while the dialog was open.
    if (path.isEmpty() || !ssh_thread) return;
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

void SSHClient::stop_session_log() {
    _end_session_log(QStringLiteral("停止记录"));
}

void SSHClient::_end_session_log(const QString& what) {
    if (!m_session_log->is_open()) return;
    m_session_log->close(QStringLiteral("[系统] %1 %2").arg(what, now_text()));
    _update_log_actions();
}

void SSHClient::_on_session_log_stopped(const QString& error) {
    _update_log_actions();
    _show_notice(QStringLiteral("\n[系统] 记录已停止：%1\n").arg(error));
    Dialogs::warning(this, QStringLiteral("记录会话"), QStringLiteral("记录已停止：%1").arg(error));
}

void SSHClient::_update_log_actions() {
    const bool logging = m_session_log->is_open();
    start_log_action->setEnabled(ssh_thread && !logging);
    stop_log_action->setEnabled(logging);
}

QString SSHClient::_replace_sensitive_url(const QString& cmd) const {
    return m_output_filter->_replace_sensitive_url(cmd);
}

std::optional<QStringList> SSHClient::get_encrypted_config() const {
    return CatalogueClient(m_config).get_encrypted_config();
}

std::optional<QStringList> SSHClient::_fetch_catalogue() const {
    // The window stays hidden until the catalogue has arrived or failed; a
    // small splash says meanwhile what the program is waiting for. The fetch
    // runs on a thread of its own so that the splash keeps painting and its
    // "跳过" can be pressed: the window then shows at once, as after a failed
    // fetch, and the fetch, told to stop, ends on its own.
    QPixmap canvas(420, 110);
    canvas.fill(QColor(0xf5, 0xf5, 0xf5));
    QSplashScreen splash(canvas);
    splash.setObjectName(QStringLiteral("startup_splash"));
    const QString host = QUrl(m_config.catalogue_url).host();
    splash.showMessage(QStringLiteral("KorvelSSH 正在启动\n正在获取命令目录：%1")
                           .arg(host.isEmpty() ? m_config.catalogue_url : host),
                       Qt::AlignCenter, QColor(0x33, 0x33, 0x33));
    auto* skip = new QPushButton(QStringLiteral("跳过"), &splash);
    skip->setObjectName(QStringLiteral("startup_skip"));
    skip->setCursor(Qt::PointingHandCursor);
    skip->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: white; color: #333333; border: 1px solid #dcdcdc;"
        " border-radius: 3px; padding: 3px 14px; font-size: 12px; }"
        " QPushButton:hover { background-color: #f0f0f0; }"));
    skip->adjustSize();
    skip->move(canvas.width() - skip->width() - 10, canvas.height() - skip->height() - 10);

    // Everything the fetch touches is its own or shared with it: nothing of
    // this window, which may be long gone when an abandoned fetch ends.
    struct Result {
        QStringList lines;
        std::exception_ptr failure;
    };
    const auto result = std::make_shared<Result>();
    BackgroundTask fetch([result, config = m_config](const std::atomic<bool>& cancel) {
        try {
            CatalogueClient client(config);
            client.set_cancel_flag(&cancel);
            result->lines = client.fetch_lines();
        } catch (...) {
            result->failure = std::current_exception();
        }
    });
    bool skipped = false;
    connect(skip, &QPushButton::clicked, &splash, [&skipped, &fetch] {
        skipped = true;
        fetch.stop_waiting();
    });
    // Only the splash takes input; once the window is shown, input waits as
    // behind any long operation.
    const bool visible = isVisible();
    if (!visible) splash.show();
    while (!skipped &&
           !fetch.wait(visible ? QEventLoop::ExcludeUserInputEvents : QEventLoop::AllEvents)) {
    }
    splash.close();
    if (skipped && !fetch.done()) {
        console_line(QStringLiteral("已跳过获取命令目录"));
        return std::nullopt;
    }
    if (result->failure) std::rethrow_exception(result->failure);
    return result->lines;
}

void SSHClient::load_commands() {
    _load_commands(false);
}

void SSHClient::_load_commands(bool replace) {
    const auto clear_panel = [this] {
        commands.clear();
        category_list->clear();
        command_list->clear();
    };
    try {
        std::optional<QStringList> lines;
        try {
            lines = _fetch_catalogue();
        } catch (...) {
            if (replace) clear_panel();
            throw;
        }
        if (!lines) {
            m_catalogue_skipped = true;
            return;
        }
        if (replace) clear_panel();
        if (lines->isEmpty()) return;
        for (const CatalogueSection& section : parse_catalogue(*lines)) {
            commands.insert(section.name, section.commands);
            category_list->addItem(section.name);
        }
        if (category_list->count() > 0) category_list->setCurrentRow(0);
    } catch (const std::exception& e) {
        Dialogs::warning(
            this, QStringLiteral("错误"),
            QStringLiteral("加载命令配置文件失败: %1").arg(QString::fromUtf8(e.what())));
        console_line(QStringLiteral("配置加载失败，程序将无法显示脚本命令"));
    }
}

void SSHClient::sync_remote_config() {
    // The user who skipped the first fetch asked for the window now: no second
    // wait. A skip of this second fetch keeps what the first one brought.
    if (m_catalogue_skipped) {
        console_line(QStringLiteral("已跳过获取命令目录，不再同步远程配置"));
        return;
    }
    try {
        console_line(QStringLiteral("开始定时同步远程配置..."));
        _load_commands(true);
        console_line(QStringLiteral("远程配置同步完成"));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("同步远程配置失败: %1").arg(QString::fromUtf8(e.what())));
    }
}

void SSHClient::on_category_changed(int row) {
    command_list->clear();
    if (row < 0) return;
    const QString name = category_list->item(row)->text();
    if (!commands.contains(name)) return;
    // Each item carries its own command: the tool tip shows it and a double
    // click sends it, so the two never differ, whatever other category holds a
    // command of the same name.
    for (const CatalogueCommand& command : commands.commands(name)) {
        auto* item = new QListWidgetItem(command.first, command_list);
        item->setData(Qt::UserRole, command.second);
        item->setToolTip(plain_tooltip(command.second));
    }
}

void SSHClient::on_command_selected(QListWidgetItem* item) {
    if (!ssh_thread) {
        Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请先连接到服务器"));
        return;
    }
    const QVariant text = item->data(Qt::UserRole);
    if (!text.isValid() || !ssh_thread->has_channel()) return;
    // Straight to the shell, as it is: the command box is left alone.
    QString error;
    if (!ssh_thread->write_shell((text.toString() + "\n").toUtf8(), &error))
        console_line(QStringLiteral("发送命令失败: %1").arg(error));
}

void SSHClient::load_config() {
    Database db(m_db_path);
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("SELECT name, ip, username, port, password FROM servers"), {},
                  &rows))
        Dialogs::warning(this, QStringLiteral("错误"),
                         QStringLiteral("加载服务器配置失败: %1").arg(db.error()));
}

bool SSHClient::eventFilter(QObject* obj, QEvent* event) {
    if (obj == command_input || obj == command_input->viewport()) {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (about_menu->isVisible() && !about_menu->geometry().contains(mouse->globalPos()))
                about_menu->hide();
        } else if (event->type() == QEvent::KeyPress && obj == command_input) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return) {
                if (key->modifiers() == Qt::ShiftModifier) return false;
                send_command();
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(obj, event);
}

void SSHClient::connect_ssh(const ServerRecord& server_data) {
    if (server_data.name.isEmpty() && server_data.ip.isEmpty() && server_data.username.isEmpty())
        return;
    // A log belongs to one session.
    _end_session_log(QStringLiteral("会话已结束"));
    m_server_name = server_data.name;
    QString error;
    const auto fail = [this, &error] {
        Dialogs::critical(this, QStringLiteral("连接错误"), error);
        disconnect_server();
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
    // Signals of a worker that has since been replaced or dropped are ignored.
    connect(worker, &SSHThread::output_signal, this, [this, worker](const QString& text) {
        if (worker == ssh_thread) handle_terminal_output(text);
    });
    connect(worker, &SSHThread::error_signal, this, [this, worker](const QString& text) {
        if (worker == ssh_thread) handle_connection_error(text);
    });
    connect(worker, &SSHThread::proxy_status_signal, this, [this, worker](const QString& text) {
        if (worker == ssh_thread) update_proxy_status(text);
    });
    // "[系统] 首次连接 ...": a host key recorded on first contact.
    connect(worker, &SSHThread::notice_signal, this, [this, worker](const QString& text) {
        if (worker == ssh_thread) _append_notice(QStringLiteral("\n%1\n").arg(text));
    });
    connect(worker, &SSHThread::session_ended_signal, this, [this, worker] {
        if (worker == ssh_thread) handle_session_ended();
    });
    // The server's questions (a one-time code) are asked here while the worker
    // waits; a worker that has been replaced gets no answer.
    connect(worker, &SSHThread::kbdint_signal, this,
            [this, worker](const std::shared_ptr<KbdintRequest>& request) {
                if (worker != ssh_thread) return request->answer(std::nullopt);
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
    _show_view(m_terminal_mode);
    m_output_filter->reset_stream();
    if (m_terminal_mode) {
        terminal_view->reset();
        worker->set_terminal(QStringLiteral("xterm-256color"), terminal_view->columns(),
                             terminal_view->screen_rows());
        terminal_view->setFocus();
    }
    ssh_thread = worker;
    worker->start();
    set_connected_state(server_data.name);
}

void SSHClient::send_command() {
    if (!ssh_thread) {
        Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请先连接到服务器"));
        return;
    }
    // What was pasted into the box goes as text: no control character in it
    // reaches the shell as a key (typing cannot put one there).
    const QString command = PasteText::sanitize(command_input->toPlainText()).trimmed();
    if (command.isEmpty()) return;
    ssh_thread->send_command(command);
    command_input->clear();
}

void SSHClient::disconnect_server() {
    console_line(QStringLiteral("执行断开连接操作"));
    try {
        if (ssh_thread) {
            if (ssh_thread->isRunning()) {
                console_line(QStringLiteral("SSH线程正在运行，正在终止..."));
                if (!_stop_worker(3000))
                    console_line(QStringLiteral("线程未能及时退出，已留在后台自行结束"));
                console_line(QStringLiteral("SSH线程已终止"));
            }
            ssh_thread = nullptr;
            console_line(QStringLiteral("SSH线程引用已清空"));
        }
        _end_session_log(QStringLiteral("会话已结束"));
        set_disconnected_state();
        _clear_view();
        console_line(QStringLiteral("断开连接操作完成"));
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        console_line(QStringLiteral("断开连接时发生错误: %1").arg(error));
        Dialogs::warning(this, QStringLiteral("断开连接错误"),
                         QStringLiteral("断开连接时发生错误: %1").arg(error));
    }
}

bool SSHClient::_stop_worker(unsigned long wait_ms) {
    QPointer<SSHThread> stopping = ssh_thread;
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
    // from the window and left to finish, deleting itself when it does.
    SSHThread* worker = stopping.data();
    worker->disconnect(this);
    worker->setParent(nullptr);
    return false;
}

void SSHClient::handle_session_ended() {
    // Like a disconnect, but what the shell printed last stays readable.
    console_line(QStringLiteral("会话已结束"));
    if (ssh_thread) {
        if (ssh_thread->isRunning()) _stop_worker(3000);
        ssh_thread = nullptr;
    }
    _end_session_log(QStringLiteral("会话已结束"));
    set_disconnected_state();
    _append_notice(QStringLiteral("\n[系统] 会话已结束\n"));
}

void SSHClient::handle_connection_error(const QString& error_msg) {
    Dialogs::critical(this, QStringLiteral("连接错误"), error_msg);
    disconnect_server();
}

void SSHClient::update_proxy_status(const QString& status) {
    _append_notice(QStringLiteral("\n[代理] %1").arg(status));
}

void SSHClient::on_connection_label_double_clicked() {
    console_line(QStringLiteral("断开连接双击事件触发"));
    Dialogs::information(this, QStringLiteral("连接状态"), QStringLiteral("正在断开服务器连接..."));
    disconnect_server();
    _append_notice(QStringLiteral("\n[系统] 已断开服务器连接\n"));
}

void SSHClient::set_connected_state(const QString& name) {
    connection_label->setText(QStringLiteral("当前连接: %1(双击断开)").arg(name));
    connection_label->show();
    upload_btn->show();
    download_btn->show();
    manage_label->hide();
    _update_log_actions();
}

void SSHClient::set_disconnected_state() {
    connection_label->clear();
    connection_label->hide();
    upload_btn->hide();
    download_btn->hide();
    manage_label->show();
    _update_log_actions();
}

void SSHClient::closeEvent(QCloseEvent* event) {
    console_line(QStringLiteral("窗口关闭事件触发"));
    try {
        if (ssh_thread) {
            if (ssh_thread->isRunning()) {
                console_line(QStringLiteral("关闭窗口：SSH线程正在运行，正在停止..."));
                _stop_worker(2000);
            }
            ssh_thread = nullptr;
        }
        _end_session_log(QStringLiteral("会话已结束"));
        console_line(QStringLiteral("所有线程已停止，窗口即将关闭"));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("关闭窗口时发生错误: %1").arg(QString::fromUtf8(e.what())));
    }
    event->accept();
}

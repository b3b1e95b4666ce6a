/*
 * Runs the main window of a tabbed SSH client: session pages, a command box, a catalogue of
 * ready-made commands and the menus. The window's controls act on the page in front through
 * current_page(), so there has to be at least one page once the constructor is done;
 * _remove_page() adds a fresh one when the last goes. A chosen server goes through connect_ssh()
 * to a page, and the page's signals come back to refresh its tab title and the controls for the
 * page in front. Commands from the box and from the catalogue take their receivers from
 * _command_targets(). Titles and unread marks are kept by page pointer and have to be dropped with
 * the page.
 */
#include "app/ssh_client.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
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
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/custom_text_edit.h"
#include "app/session_page.h"
#include "app/window_geometry.h"
#include "build_config.h"
#include "catalogue/catalogue_client.h"
#include "catalogue/script_manager.h"
#include "common/background_task.h"
#include "common/clickable_label.h"
#include "common/console.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "common/plain_widgets.h"
#include "common/server_database.h"
#include "servers/server_manager.h"
#include "session/ssh_thread.h"
#include "settings/backup_controller.h"
#include "settings/ftp_settings_dialog.h"
#include "settings/proxy_settings_dialog.h"
#include "settings/terminal_settings_dialog.h"
#include "terminal/paste_text.h"
#include "terminal/terminal.h"
#include "terminal/terminal_view.h"

namespace {
// The command panel's lists, at least (the view takes what is left).
constexpr int kListMinimumHeight = 150;

// Shared by the labels of the menu row, which are plain labels and get their hover look from here.
const char* const menu_label_style =
    "QLabel { color: #000000; padding: 6px 8px; border-radius: 4px; font-size: 12px; margin: 0; }"
    " QLabel:hover { background-color: #f0f0f0; }";

// Set on the whole application, so dialogs take it too; a widget with a style sheet of its own
// overrides it where the two differ.
const char* const application_style =
    "QWidget { background-color: #f5f5f5; color: #333333; font-family: \"Arial\", \"Helvetica\"; }"
    " QTableView, QTableWidget { background-color: white; color: #333333;"
    " alternate-background-color: #f0f0f0; gridline-color: #d0d0d0;"
    " selection-background-color: #0078d7; selection-color: white; }"
    " QPushButton { background-color: white; color: #333333; border: 1px solid #dcdcdc; }"
    " QListWidget { background-color: white; color: #333333; }";

// Both values go into one arg() call, which fills the places in a single pass: a "%1" inside the
// contact handle stays as text.
QString window_title(const Config& config) {
    return QStringLiteral("KorvelSSH工具 %1 %2")
        .arg(QStringLiteral(KORVEL_TITLE_VERSION), config.contact_handle);
}
}  // namespace

// The order of the steps matters. The connection label has to exist before init_ui() puts it in a
// row, and the transfer buttons can be connected after init_ui() has made them. The catalogue is
// loaded into lists that init_ui() made, and its slots are already connected, so choosing the
// first category fills the command list. The script manager comes before the first page, because a
// page is handed a plain pointer to it.
SSHClient::SSHClient(const AppPaths& paths, QWidget* parent)
    : QMainWindow(parent), m_paths(paths), m_config(Config::load(paths)) {
    m_db_path = resolve_database_path(m_paths);

    // A packaged program has its icon among the unpacked resources, any other run beside the
    // program. A missing icon is no error: the window keeps the default one.
    const QString icon = QDir(m_paths.packaged() ? m_paths.resource_dir() : m_paths.program_dir())
                             .filePath("ssh.ico");
    if (QFileInfo::exists(icon)) setWindowIcon(QIcon(icon));

    // Made without a parent; it gets one when init_ui() adds it to the connection row.
    connection_label = new ClickableLabel;
    connection_label->setObjectName("connection_label");
    connection_label->setStyleSheet(
        "QLabel { color: #000000; font-size: 13px; padding: 8px 15px; margin: 0 5px;"
        " background-color: #f0f0f0; border: 1px solid #dcdcdc; border-radius: 4px; }"
        " QLabel:hover { background-color: #e0e0e0; }");
    // An explicit hide() outlasts the showing of the window: the label stays away until
    // _update_front_controls() shows it for a running session.
    connection_label->hide();
    connect(connection_label, &ClickableLabel::pressed, this,
            [] { console_line(QStringLiteral("连接标签被点击")); });
    connect(connection_label, &ClickableLabel::double_clicked, this,
            &SSHClient::on_connection_label_double_clicked);

    init_ui();
    connect(upload_btn, &QPushButton::clicked, this, &SSHClient::upload_file);
    connect(download_btn, &QPushButton::clicked, this, &SSHClient::download_ip_file);

    load_config();

    load_commands();
    // After the first load, because sync_remote_config() looks at m_catalogue_skipped, which that
    // load sets when the user skips it.
    if (m_paths.packaged()) sync_remote_config();

    script_manager = std::make_unique<ScriptManager>(m_paths, m_config);

    qApp->setStyleSheet(QString::fromLatin1(application_style));
    setWindowTitle(window_title(m_config));

    {
        // The box is made to show the stored choice here, which is not a new choice by the user,
        // so set_terminal_mode() is not told of it.
        const QSignalBlocker quiet(terminal_mode_checkbox);
        m_view_settings = ViewSettings::read(m_paths);
        m_terminal_mode = m_view_settings.terminal_mode;
        terminal_mode_checkbox->setChecked(m_terminal_mode);
    }
    // The first page waits for the first connection.
    _add_page();
    // Last, because minimumSizeHint() counts what the window holds, and by now that includes the
    // first page.
    _place_on_screen();
}

// Without a screen the geometry from init_ui() stays.
void SSHClient::_place_on_screen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // 1200 x 600, centred across, 200 px down, where that lies in the screen's
    // free area; on a smaller screen (a laptop's 1366 x 768 less its panel)
    // smaller and moved into it, so no part of the window is out of reach.
    const QRect wanted((screen->geometry().width() - 1200) / 2, 200, 1200, 600);
    // On a screen 1920 px wide, x is (1920 - 1200) / 2 = 360. On one 768 px high the wanted
    // rectangle would end at 200 + 600 = 800, below the edge, so fit_window() has to change it.
    // The size hint tells it how small the window may get.
    setGeometry(fit_window(wanted, screen->availableGeometry(), minimumSizeHint()));
}

// Reached both from the checkbox and from code. From the checkbox the box already agrees with the
// value and the first block is skipped; from code the box is brought into line with its signals
// blocked, or toggled() would enter this method a second time.
void SSHClient::set_terminal_mode(bool on) {
    if (terminal_mode_checkbox->isChecked() != on) {
        const QSignalBlocker quiet(terminal_mode_checkbox);
        terminal_mode_checkbox->setChecked(on);
    }
    if (on == m_terminal_mode) return;
    // Set before the file is written, so a failed write costs the choice at the next start but not
    // in this run. connect_ssh() and _add_page() read this member, not the file.
    m_terminal_mode = on;
    // The other view settings stay as they are in the file.
    ViewSettings settings = ViewSettings::read(m_paths);
    settings.terminal_mode = on;
    QString error;
    if (!settings.write(m_paths, &error))
        console_line(QStringLiteral("保存显示设置失败: %1").arg(error));
    // A running session keeps its view (its terminal was set when it started).
    for (SessionPage* page : pages())
        if (!page->running()) page->show_view(on);
    _update_front_controls();
}

// The script manager is a member and would be destroyed before the base class deletes the child
// widgets, so leaving the pages to Qt's parent ownership would turn the order round. The tab
// widget is disconnected first because it reports a change of current page as pages vanish from
// it, and those slots would work on a half-dismantled window.
SSHClient::~SSHClient() {
    // The pages go first: their sessions and logs end while the catalogue's
    // scripts, which their masking reads, are still here.
    disconnect(session_tabs, nullptr, this, nullptr);
    disconnect(session_tabs->tabBar(), nullptr, this, nullptr);
    // pages() returns a list of its own, so the tabs can shrink while it is walked.
    qDeleteAll(pages());
}

// In tab order, which the user can change by dragging. The list is a snapshot: callers may add or
// remove tabs while going through it.
QList<SessionPage*> SSHClient::pages() const {
    QList<SessionPage*> all;
    for (int i = 0; i < session_tabs->count(); ++i) all.append(_page_at(i));
    return all;
}

// Null for an index outside the tabs, -1 included, since the tab widget then returns no widget and
// the cast passes null on. The tab methods rely on this to ignore a page that has gone.
SessionPage* SSHClient::_page_at(int index) const {
    return qobject_cast<SessionPage*>(session_tabs->widget(index));
}

// Null while there is no tab, which happens before the first page is added and for a moment inside
// _remove_page(). Slots that can run at such a time test for it; the plain forwarding methods do
// not.
SessionPage* SSHClient::current_page() const {
    return qobject_cast<SessionPage*>(session_tabs->currentWidget());
}

// Null when the page in front has no session, unlike the views and actions below, which belong to
// the page itself.
SSHThread* SSHClient::ssh_thread() const {
    return current_page()->worker();
}

Terminal* SSHClient::terminal() const {
    return current_page()->terminal();
}

TerminalView* SSHClient::terminal_view() const {
    return current_page()->terminal_view();
}

QStackedWidget* SSHClient::view_stack() const {
    return current_page()->view_stack();
}

QAction* SSHClient::start_log_action() const {
    return current_page()->start_log_action();
}

QAction* SSHClient::stop_log_action() const {
    return current_page()->stop_log_action();
}

bool SSHClient::showing_terminal_view() const {
    return current_page()->showing_terminal_view();
}

// Builds the widgets from top to bottom and connects them. Nothing here needs a page yet: the
// shortcut handlers look up the page in front when they are triggered. The objects that
// eventFilter() reads, the command box and the menu popup, exist before the filter is installed at
// the end.
void SSHClient::init_ui() {
    setWindowTitle(window_title(m_config));
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int screen_width = screen ? screen->geometry().width() : 1200;
    // A first placing; the constructor replaces it through _place_on_screen() once the contents
    // are known.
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
        // Shown by _update_front_controls() for a running session, since a transfer goes over the
        // session's connection.
        button->hide();
    }
    connection_row->addWidget(connection_label);
    connection_row->addWidget(upload_btn);
    connection_row->addWidget(download_btn);
    connection_row->addStretch();
    layout->addLayout(connection_row);

    session_tabs = new QTabWidget;
    session_tabs->setObjectName("session_tabs");
    // No frame and no bar for a single session: its view fills the area as
    // the view always has.
    session_tabs->setDocumentMode(true);
    session_tabs->setTabBarAutoHide(true);
    session_tabs->setTabsClosable(true);
    session_tabs->setMovable(true);
    session_tabs->setElideMode(Qt::ElideRight);
    // The tabs line up with the views below them and look like the window's
    // other controls.
    session_tabs->setStyleSheet("QTabWidget::tab-bar { left: 10px; }");
    session_tabs->tabBar()->setStyleSheet(
        "QTabBar::tab { font-size: 13px; color: #333333; background-color: #ececec;"
        " border: 1px solid #dcdcdc; border-bottom: none; border-top-left-radius: 4px;"
        " border-top-right-radius: 4px; padding: 5px 8px 5px 12px; margin-right: 2px; }"
        " QTabBar::tab:selected { background-color: white; color: black; }"
        " QTabBar::tab:hover:!selected { background-color: #e0e0e0; }");
    session_tabs->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
    // A click on a tab leaves the keyboard with the views (Ctrl+Tab switches).
    session_tabs->tabBar()->setFocusPolicy(Qt::NoFocus);
    // The one stretch factor in the column: height to spare goes to the views and not to the
    // command box or the lists.
    layout->addWidget(session_tabs, 2);
    // Connected before a page exists, so the first addTab() already passes through
    // _on_current_changed().
    connect(session_tabs, &QTabWidget::currentChanged, this, &SSHClient::_on_current_changed);
    connect(session_tabs, &QTabWidget::tabCloseRequested, this, &SSHClient::close_tab);
    connect(session_tabs->tabBar(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) {
                // tabAt() gives -1 for the empty part of the bar, where there is no page for a
                // menu to act on.
                const int index = session_tabs->tabBar()->tabAt(at);
                if (index < 0) return;
                // The menu has the window as its parent and would stay until the window goes; the
                // scoped pointer deletes it as soon as exec() returns.
                QScopedPointer<QMenu> menu(create_tab_menu(index));
                menu->exec(session_tabs->tabBar()->mapToGlobal(at));
            });

    auto* input_row = new QHBoxLayout;
    input_row->setContentsMargins(10, 3, 10, 3);
    input_row->setSpacing(10);
    command_input = new CustomTextEdit;
    command_input->setObjectName("command_input");
    command_input->setFixedHeight(45);
    command_input->setFont(QFont(QStringLiteral("Consolas"), 11));
    send_to_all = new QCheckBox(QStringLiteral("发送到所有会话"));
    send_to_all->setObjectName("send_to_all");
    set_plain_tooltip(send_to_all, QStringLiteral("命令框和命令列表的命令发送到每个已连接的会话"));
    send_to_all->setStyleSheet("QCheckBox { color: black; font-size: 13px; }");
    // Appears with the second page, see _on_page_count_changed().
    send_to_all->hide();
    connect(send_to_all, &QCheckBox::toggled, this, &SSHClient::_set_send_to_all);
    // The checkbox starts unticked and so sends no toggled(); this call gives the box its first
    // hint and border. The command box has to exist by now.
    _set_send_to_all(false);
    send_btn = new QPushButton(QStringLiteral("发送"));
    send_btn->setObjectName("send_btn");
    send_btn->setFixedSize(80, 45);
    send_btn->setStyleSheet(
        "QPushButton { padding: 8px 15px; background-color: white; border: 1px solid #dcdcdc;"
        " border-radius: 4px; font-size: 13px; color: black; font-weight: 500; }"
        " QPushButton:hover { background-color: #f5f5f5; }"
        " QPushButton:pressed { background-color: #e0e0e0; }");
    input_row->addWidget(command_input, 1);
    input_row->addWidget(send_to_all);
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
        // Low enough that the window's 600 px hold the view, the box and
        // the panel together.
        list->setMinimumHeight(kListMinimumHeight);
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
    connect(m_find_shortcut, &QShortcut::activated, this,
            [this] { current_page()->terminal()->open_find_bar(); });
    m_terminal_find_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F")), this);
    connect(m_terminal_find_shortcut, &QShortcut::activated, this,
            [this] { current_page()->terminal_view()->open_find_bar(); });
    m_terminal_find_shortcut->setEnabled(false);
    // Switching pages, in the terminal view too (it leaves these keys to the
    // window). With one page they stay the shell's.
    const auto add_tab_shortcut = [this](const QKeySequence& keys, auto&& go) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setEnabled(false);
        connect(shortcut, &QShortcut::activated, this, go);
        m_tab_shortcuts.append(shortcut);
    };
    // count is added before the remainder because % keeps the sign of a negative number in C++.
    // With three pages, going back from the first gives (0 - 1 + 3) % 3 = 2, the last; going on
    // from the last gives (2 + 1 + 3) % 3 = 0. The count is not zero here, as the shortcuts are
    // enabled for two pages or more.
    const auto step = [this](int by) {
        const int count = session_tabs->count();
        session_tabs->setCurrentIndex((session_tabs->currentIndex() + by + count) % count);
    };
    add_tab_shortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), [step] { step(1); });
    // Qt reports Tab with Shift held as Key_Backtab, so a shortcut on Key_Tab would miss it.
    add_tab_shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), [step] { step(-1); });
    for (int n = 1; n <= 9; ++n)
        add_tab_shortcut(QKeySequence(Qt::ALT | (Qt::Key_0 + n)), [this, n] {
            // Alt+5 with three pages open does nothing. The numbers follow the present tab order,
            // not the order in which the pages were opened.
            if (n <= session_tabs->count()) session_tabs->setCurrentIndex(n - 1);
        });
    // Mouse presses reach the box's viewport, keys the box itself.
    command_input->installEventFilter(this);
    command_input->viewport()->installEventFilter(this);
}

// Builds the row of labels that serves as a menu bar, together with the two popups. The popups are
// children of the window and not of the row, and are opened by show_popup().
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
    // No addresses here: these entries open dialogs, and are connected further down by their
    // names.
    settings_menu = create_popup(
        {{QStringLiteral("SSH隧道"), QString()}, {QStringLiteral("FTP设置"), QString()}});
    settings_menu->setObjectName("settings_menu");
    terminal_mode_checkbox = new QCheckBox(QStringLiteral("终端模式"), settings_menu);
    terminal_mode_checkbox->setObjectName("terminal_mode");
    set_plain_tooltip(
        terminal_mode_checkbox,
        QStringLiteral(
            "用真正的终端显示会话（vim、top 等全屏程序可用）。连接中切换时，从下一次连接起生效"));
    terminal_mode_checkbox->setStyleSheet(
        "QCheckBox { padding: 8px 20px; color: black; font-size: 12px; border: none;"
        " border-radius: 0; }"
        " QCheckBox:hover { background-color: #f0f0f0; }");
    settings_menu->layout()->addWidget(terminal_mode_checkbox);
    // The constructor later sets the stored state with signals blocked, so this connection carries
    // changes and not the starting value.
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
    // create_popup() names each entry after its text, and that name is how it is found here.
    // Changing the text in one place alone makes findChild() return null, and the entry would no
    // longer react.
    connect(settings_menu->findChild<ClickableLabel*>(QStringLiteral("SSH隧道")),
            &ClickableLabel::pressed, this, &SSHClient::open_proxy_settings);
    connect(settings_menu->findChild<ClickableLabel*>(QStringLiteral("FTP设置")),
            &ClickableLabel::pressed, this, &SSHClient::open_ftp_settings);
    return bar;
}

// Makes a hidden popup with one label for each pair of text and address. An entry with an empty
// address is shown but gets no handler: either the caller connects it by its object name, or it
// stays without effect, as a menu entry does whose address is empty in the configuration.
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
            // The address is copied into the handler, because items is gone by the time the label
            // is pressed.
            connect(label, &ClickableLabel::pressed, this,
                    [this, url = item.second] { open_url(url); });
        }
        layout->addWidget(label);
    }
    popup->hide();
    return popup;
}

// Opens popup right under label. A popup is a window of its own and is placed in screen
// coordinates, hence mapToGlobal(): a label 30 px high whose corner is at (80, 240) gets its popup
// at (80, 270).
void SSHClient::show_popup(QFrame* popup, QWidget* label, QFrame* other) {
    if (other->isVisible()) other->hide();
    popup->move(label->mapToGlobal(QPoint(0, label->height())));
    popup->show();
}

void SSHClient::open_url(const QString& url) {
    QDesktopServices::openUrl(QUrl(url));
    about_menu->hide();
}

// Reached from the backup label: the dialog offers export and import, with the program version
// above and the rights notice below. It is a child of the window, so without the scoped pointer
// one more dialog would pile up at each opening.
void SSHClient::show_about_dialog() {
    QScopedPointer<QDialog> dialog(create_about_dialog());
    dialog->exec();
}

// Builds the dialog without running it; the caller runs and deletes it.
QDialog* SSHClient::create_about_dialog() {
    auto* dialog = new QDialog(this);
    dialog->setObjectName("backup_dialog");
    dialog->setWindowTitle(QStringLiteral("数据备份"));
    dialog->setFixedWidth(400);
    auto* layout = new QVBoxLayout(dialog);

    auto* version = new PlainLabel(QStringLiteral("KorvelSSH工具 v%1").arg(KORVEL_PROGRAM_VERSION));
    version->setAlignment(Qt::AlignCenter);
    version->setStyleSheet("font-weight: bold; font-size: 14px; margin: 10px; color: black;");
    layout->addWidget(version);

    auto* buttons = new QHBoxLayout;
    auto* export_btn = new QPushButton(QStringLiteral("导出数据"));
    auto* import_btn = new QPushButton(QStringLiteral("导入数据"));
    export_btn->setObjectName("export_btn");
    import_btn->setObjectName("import_btn");
    // The buttons call the window and do not close the dialog, so an export can be followed by an
    // import.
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

    auto* notice = new PlainLabel(m_config.rights_notice);
    notice->setAlignment(Qt::AlignCenter);
    notice->setStyleSheet("color: black; margin: 10px;");
    layout->addWidget(notice);
    return dialog;
}

// The manager lives on the stack for as long as exec() runs. It starts sessions through the
// callback, so it needs to know nothing of tabs: connect_ssh() decides which page takes the
// server.
void SSHClient::open_manager() {
    ServerManager manager(
        m_paths, [this](const ServerRecord& server) { connect_ssh(server); }, this);
    // Covers changes made while the manager is still open; the line below covers its being
    // accepted.
    connect(&manager, &ServerManager::server_dialog_data_updated, this, [this] { load_config(); });
    if (manager.exec() == QDialog::Accepted) load_config();
}

void SSHClient::open_proxy_settings() {
    // The popup is a window above the others, so it is put away before a dialog comes up. The two
    // methods below do the same.
    settings_menu->hide();
    ProxySettingsDialog::run(m_paths, this);
}

void SSHClient::open_ftp_settings() {
    settings_menu->hide();
    FTPSettingsDialog::open_modeless(m_paths, this);
}

void SSHClient::open_terminal_settings() {
    settings_menu->hide();
    // The scoped pointer keeps the dialog past exec(), so that its settings can still be read on
    // the next line.
    QScopedPointer<TerminalSettingsDialog> dialog(create_terminal_settings_dialog());
    if (dialog->exec() == QDialog::Accepted) set_view_settings(dialog->settings());
}

// The dialog starts from the file's settings. QFontInfo names the family really in use, which
// differs from the one asked for when that font is not installed.
TerminalSettingsDialog* SSHClient::create_terminal_settings_dialog() {
    return new TerminalSettingsDialog(ViewSettings::read(m_paths),
                                      QFontInfo(terminal_view()->terminal_font()).family(), this);
}

// Saves the chosen settings and gives them to the open pages, running ones too. If the write fails
// they still hold for this run.
void SSHClient::set_view_settings(const ViewSettings& chosen) {
    // The view (terminal mode) is the checkbox's: kept as the file has it.
    ViewSettings settings = chosen;
    // Without this line, accepting the dialog could overwrite the terminal mode in the file with
    // whatever value the dialog's settings carry.
    settings.terminal_mode = ViewSettings::read(m_paths).terminal_mode;
    QString error;
    if (!settings.write(m_paths, &error))
        console_line(QStringLiteral("保存显示设置失败: %1").arg(error));
    // Kept for pages yet to come: _add_page() applies it to each new one.
    m_view_settings = settings;
    for (SessionPage* page : pages()) page->apply_view_settings(settings);
}

void SSHClient::upload_file() {
    current_page()->upload_file();
}

void SSHClient::download_ip_file() {
    current_page()->download_ip_file();
}

void SSHClient::export_data() {
    // The controller is a temporary and ends with this statement, so nothing may refer to it after
    // export_data() returns. The callback lets it have the window read the servers anew.
    // import_data() and _import_server_list() work the same way.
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
    current_page()->handle_terminal_output(text);
}

QString SSHClient::_replace_sensitive_url(const QString& cmd) const {
    return current_page()->_replace_sensitive_url(cmd);
}

std::optional<QStringList> SSHClient::get_encrypted_config() const {
    return CatalogueClient(m_config).get_encrypted_config();
}

// Returns the catalogue's lines, or nullopt when the user skipped the wait. A failed fetch is
// thrown again here, in the caller's thread, so that _load_commands() can report it. The method
// blocks its caller but keeps an event loop turning, so other slots may run before it returns.
std::optional<QStringList> SSHClient::_fetch_catalogue() const {
    // The window stays hidden until the catalogue has arrived or failed; a
    // small splash says meanwhile what the program is waiting for. The fetch
    // runs on a thread of its own so that the splash keeps painting and its
    // "跳过" can be pressed: the window then shows at once, as after a failed
    // fetch, and the fetch, told to stop, ends on its own.
    QPixmap canvas(420, 110);
    canvas.fill(QColor(0xf5, 0xf5, 0xf5));
    PlainSplashScreen splash(canvas);
    splash.setObjectName(QStringLiteral("startup_splash"));
    // A URL without a scheme has no host part for QUrl; the text as configured is shown then.
    const QString host = QUrl(m_config.catalogue_url).host();
    splash.show_message(QStringLiteral("KorvelSSH 正在启动\n正在获取命令目录：%1")
                            .arg(host.isEmpty() ? m_config.catalogue_url : host),
                        Qt::AlignCenter, QColor(0x33, 0x33, 0x33));
    auto* skip = new QPushButton(QStringLiteral("跳过"), &splash);
    skip->setObjectName(QStringLiteral("startup_skip"));
    skip->setCursor(Qt::PointingHandCursor);
    skip->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: white; color: #333333; border: 1px solid #dcdcdc;"
        " border-radius: 3px; padding: 3px 14px; font-size: 12px; }"
        " QPushButton:hover { background-color: #f0f0f0; }"));
    // The button is in no layout, so it needs its size before its place can be worked out. A
    // button 60 px wide and 26 px high goes to (420 - 60 - 10, 110 - 26 - 10) = (350, 74), 10 px
    // from the lower right corner.
    skip->adjustSize();
    skip->move(canvas.width() - skip->width() - 10, canvas.height() - skip->height() - 10);

    // Everything the fetch touches is its own or shared with it: nothing of
    // this window, which may be long gone when an abandoned fetch ends.
    struct Result {
        QStringList lines;
        // Carries an exception from the fetching thread to the waiting one, as an exception cannot
        // cross threads by itself. Empty after a fetch that went well.
        std::exception_ptr failure;
    };
    const auto result = std::make_shared<Result>();
    // result and config are captured by value: the shared pointer keeps Result alive for whichever
    // side finishes last, and the copy of the configuration makes the task independent of
    // m_config. A capture of this would tie the task to the window's lifetime.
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
    // The references to locals hold because the button is a child of the splash, which ends with
    // this method. skipped is set before stop_waiting(), so the loop below finds it set when the
    // wait returns.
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
    // Skip may be pressed just as the fetch finishes. done() decides: a finished fetch is used in
    // spite of the skip, and result is left alone while the other thread may still be writing to
    // it.
    if (skipped && !fetch.done()) {
        console_line(QStringLiteral("已跳过获取命令目录"));
        return std::nullopt;
    }
    // After the wait, because the task writes failure and lines without a lock; they are read here
    // once it is done.
    if (result->failure) std::rethrow_exception(result->failure);
    return result->lines;
}

// The first load, into a panel that is still empty.
void SSHClient::load_commands() {
    _load_commands(false);
}

// Fetches the catalogue and fills the panel. With replace set, the old entries go once the outcome
// is known: after a new catalogue or a failure, but not after a skip. Clearing before the fetch
// would lose them in that last case.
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
            // The panel is emptied before the exception goes on to the outer handler, so the box
            // shown there does not stand in front of outdated commands.
            if (replace) clear_panel();
            throw;
        }
        if (!lines) {
            // Remembered so that sync_remote_config() does not make the user wait again.
            m_catalogue_skipped = true;
            return;
        }
        if (replace) clear_panel();
        if (lines->isEmpty()) return;
        // The category row holds just the name, and on_category_changed() finds the commands by
        // it. Both have to be filled from the same section name.
        for (const CatalogueSection& section : parse_catalogue(*lines)) {
            commands.insert(section.name, section.commands);
            category_list->addItem(section.name);
        }
        // Sends currentRowChanged, which fills the command list. It comes after the loop so that
        // commands is complete by then.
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

// row is -1 when the list has no current entry, as when it is being emptied; the command list is
// then left empty.
void SSHClient::on_category_changed(int row) {
    command_list->clear();
    if (row < 0) return;
    const QString name = category_list->item(row)->text();
    if (!commands.contains(name)) return;
    // Each item carries its own command: the tool tip shows it and a double
    // click sends it, so the two never differ, whatever other category holds a
    // command of the same name.
    for (const CatalogueCommand& command : commands.commands(name)) {
        // Giving the list as parent both appends the item and hands it over, so clear() deletes
        // it.
        auto* item = new QListWidgetItem(command.first, command_list);
        item->setData(Qt::UserRole, command.second);
        set_plain_tooltip(item, command.second);
    }
}

// The receivers are looked up at the double click, so the entry goes wherever the command box
// would send at that moment.
void SSHClient::on_command_selected(QListWidgetItem* item) {
    const QList<SessionPage*> targets = _command_targets();
    if (targets.isEmpty()) {
        Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请先连接到服务器"));
        return;
    }
    const QVariant text = item->data(Qt::UserRole);
    // An item without a stored command sends nothing; otherwise it would turn into an empty line
    // at the shell.
    if (!text.isValid()) return;
    // Straight to the shell, as it is: the command box is left alone.
    for (SessionPage* page : targets) page->send_catalogue_command(text.toString());
}

void SSHClient::load_config() {
    Database db(m_db_path);
    QList<Database::Row> rows;
    if (!db.query(QStringLiteral("SELECT name, ip, username, port, password FROM servers"), {},
                  &rows))
        Dialogs::warning(this, QStringLiteral("错误"),
                         QStringLiteral("加载服务器配置失败: %1").arg(db.error()));
}

// Watches the command box. Return sends and is swallowed, or the box would add a line break as
// well. Shift+Return is let through and breaks the line. The test is for Shift alone, so
// Ctrl+Shift+Return sends. The keypad's Enter is another key in Qt (Key_Enter) and is not taken
// here.
bool SSHClient::eventFilter(QObject* obj, QEvent* event) {
    if (obj == command_input || obj == command_input->viewport()) {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // Compared in screen coordinates, because the popup is a window of its own and its
            // geometry() is given in those.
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

// A record with neither name, address nor user is ignored without a message. With one idle page
// the session starts there. With two tabs, even if the one in front has ended, a third is opened,
// so that the output still readable in it is not disturbed.
void SSHClient::connect_ssh(const ServerRecord& server_data) {
    if (server_data.name.isEmpty() && server_data.ip.isEmpty() && server_data.username.isEmpty())
        return;
    // The only page, when it holds no session, takes the connection; any
    // other connection gets a page of its own.
    SessionPage* page = current_page();
    if (session_tabs->count() == 1 && !page->running()) {
        page->connect_ssh(server_data, m_terminal_mode);
        return;
    }
    _connect_in_new_tab(server_data);
}

// Without the tick a session that is still logging in counts as a receiver: the user gets no
// "connect first" box, and the page itself holds to sending once its shell is open. With the tick
// and three pages, one connected, one logging in and one ended, the list holds the connected one.
QList<SessionPage*> SSHClient::_command_targets() const {
    QList<SessionPage*> targets;
    if (send_to_all->isChecked()) {
        // Only sessions whose shell is open: one still logging in or one that
        // ended gets nothing.
        for (SessionPage* page : pages())
            if (page->connected()) targets.append(page);
    } else if (current_page()->running()) {
        targets.append(current_page());
    }
    return targets;
}

void SSHClient::send_command() {
    const QList<SessionPage*> targets = _command_targets();
    // Tested before the box is read or cleared, so text typed without a connection is still there
    // after the warning.
    if (targets.isEmpty()) {
        Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请先连接到服务器"));
        return;
    }
    // What was pasted into the box goes as text: no control character in it
    // reaches the shell as a key (typing cannot put one there).
    const QString command = PasteText::sanitize(command_input->toPlainText()).trimmed();
    if (command.isEmpty()) return;
    for (SessionPage* page : targets) page->send_command(command);
    command_input->clear();
}

void SSHClient::disconnect_server() {
    current_page()->disconnect_server();
}

void SSHClient::handle_connection_error(const QString& error_msg) {
    current_page()->handle_connection_error(error_msg);
}

void SSHClient::on_connection_label_double_clicked() {
    console_line(QStringLiteral("断开连接双击事件触发"));
    // The page in front, whatever a box lets happen meanwhile.
    SessionPage* page = current_page();
    Dialogs::information(this, QStringLiteral("连接状态"), QStringLiteral("正在断开服务器连接..."));
    // Before the notice, because disconnect_server() empties the view and would wipe a line
    // written earlier.
    page->disconnect_server();
    page->append_notice(QStringLiteral("\n[系统] 已断开服务器连接\n"));
}

// Makes a page, connects it, puts it in front and returns it; the tab widget becomes its parent.
// The signals are connected before the page gets its tab, which is harmless as _update_tab()
// ignores a page without one.
SessionPage* SSHClient::_add_page() {
    auto* page = new SessionPage(m_paths, m_config, script_manager.get());
    page->apply_view_settings(m_view_settings);
    // The mode is given separately because set_terminal_mode() changes m_terminal_mode and leaves
    // m_view_settings as it was.
    page->show_view(m_terminal_mode);
    connect(page, &SessionPage::state_changed, this, [this, page] {
        _update_tab(page);
        if (page == current_page()) _update_front_controls();
    });
    connect(page, &SessionPage::output_arrived, this, [this, page] {
        // A page in front is being read and needs no mark. A page already marked is left out too,
        // so a stream of output does not rebuild the title for each piece.
        if (page == current_page() || m_unseen.contains(page)) return;
        m_unseen.insert(page);
        _update_tab(page);
    });
    // The title is empty at first; _update_tab() below fills it in.
    session_tabs->setCurrentIndex(session_tabs->addTab(page, QString()));
    // The views come before the command box in the focus chain, as the view
    // always has: a new window starts with the keyboard in the view.
    QWidget::setTabOrder(session_tabs, page->terminal());
    QWidget::setTabOrder(page->terminal(), page->terminal_view());
    _update_tab(page);
    _on_page_count_changed();
    return page;
}

// Closes a page without asking; the callers have asked. The session is given up to 3000 ms to
// stop.
void SSHClient::_remove_page(SessionPage* page) {
    page->close_session(3000);
    // After close_session(), since a state_changed() sent while closing would run _update_tab()
    // and enter the title again. Both containers use the page's address as key: an entry left
    // behind would keep its number taken, and could pass to a later page at the same address.
    m_unseen.remove(page);
    m_titles.remove(page);
    session_tabs->removeTab(session_tabs->indexOf(page));
    // removeTab() takes the page out of the tabs without deleting it. Deleting later leaves it
    // alive for events that are still being handled.
    page->deleteLater();
    // Closing the last page leaves an empty one in its place, which keeps current_page() valid for
    // the rest of the window.
    if (session_tabs->count() == 0) _add_page();
    _on_page_count_changed();
}

// Puts the tab's text together from its parts. The second page named "web", ended and with unread
// output, reads "● web (2)（已结束）".
void SSHClient::_update_tab(SessionPage* page) {
    const int index = session_tabs->indexOf(page);
    if (index < 0) return;
    QString title = _tab_title(page);
    if (page->ended()) title += QStringLiteral("（已结束）");
    if (m_unseen.contains(page)) title.prepend(QStringLiteral("● "));
    // A server's name is the user's text: an "&" in it is shown, not a key.
    session_tabs->setTabText(index, title.replace(QLatin1Char('&'), QStringLiteral("&&")));
}

// Gives pages of the same name different numbers and keeps a page's number while its name stays.
// With "web", "web (2)" and "web (3)" open, closing the second leaves the third as it is, and the
// next "web" becomes "web (2)". A page that connects to a server of another name gets a new
// number.
QString SSHClient::_tab_title(SessionPage* page) {
    const QString name = page->has_server() ? page->server().name : QStringLiteral("新会话");
    // operator[] adds an entry for a page not seen before, with the number 0. Numbers given out
    // start at 1, so 0 means that none has been given yet.
    QPair<QString, int>& title = m_titles[page];
    if (title.second == 0 || title.first != name) {
        // The smallest number no other page of that name has.
        QSet<int> taken;
        for (auto it = m_titles.constBegin(); it != m_titles.constEnd(); ++it)
            if (it.key() != page && it.value().first == name) taken.insert(it.value().second);
        int number = 1;
        while (taken.contains(number)) ++number;
        title = {name, number};
    }
    // Number 1 is not shown. Name and number go into one arg() call, so a "%2" in a server's name
    // is not taken for a place to fill.
    return title.second == 1 ? name
                             : QStringLiteral("%1 (%2)").arg(name, QString::number(title.second));
}

QString SSHClient::_tab_titles(const QList<SessionPage*>& pages) {
    QStringList titles;
    for (SessionPage* page : pages) titles << _tab_title(page);
    return titles.join(QStringLiteral("、"));
}

// Bringing a page to the front counts as reading it. remove() tells whether the mark was there, so
// the title is rebuilt just when it changes.
void SSHClient::_on_current_changed() {
    SessionPage* page = current_page();
    // Taking out the last tab reports a change as well, before _remove_page() has added the new
    // page.
    if (!page) return;
    if (m_unseen.remove(page)) _update_tab(page);
    _update_front_controls();
}

// Unticking goes through toggled() to _set_send_to_all(), which gives the box back its usual look.
// Without it, a hidden tick would stay in force when there is a single page.
void SSHClient::_on_page_count_changed() {
    const bool several = session_tabs->count() > 1;
    for (QShortcut* shortcut : m_tab_shortcuts) shortcut->setEnabled(several);
    // With one page there is no one else to send to: the box sends as ever.
    if (!several) send_to_all->setChecked(false);
    send_to_all->setVisible(several);
}

// Called when the front page changes, when its session begins or ends and when the terminal mode
// is switched. running() is also true during login, so the label can be used to break off a
// connection that is still being made.
void SSHClient::_update_front_controls() {
    SessionPage* page = current_page();
    if (!page) return;
    if (page->running()) {
        connection_label->setText(
            QStringLiteral("当前连接: %1(双击断开)").arg(page->server().name));
        connection_label->show();
        upload_btn->show();
        download_btn->show();
    } else {
        connection_label->clear();
        connection_label->hide();
        upload_btn->hide();
        download_btn->hide();
    }
    m_find_shortcut->setEnabled(!page->showing_terminal_view());
    m_terminal_find_shortcut->setEnabled(page->showing_terminal_view());
}

// Changes the looks of the box and nothing else: _command_targets() reads the checkbox itself.
void SSHClient::_set_send_to_all(bool on) {
    // While on, the box says so: another border and another hint.
    command_input->setPlaceholderText(on ? QStringLiteral("发送到所有会话...")
                                         : QStringLiteral("请输入命令..."));
    command_input->setStyleSheet(
        on ? QStringLiteral("QTextEdit { padding: 10px; border: 2px solid #e8710a;"
                            " border-radius: 4px; background-color: #fff8f0; font-size: 14px;"
                            " color: black; }")
           : QStringLiteral("QTextEdit { padding: 10px; border: 1px solid #dcdcdc;"
                            " border-radius: 4px; background-color: white; font-size: 14px;"
                            " color: black; }"
                            " QTextEdit:focus { border: 1px solid #1a73e8; }"));
}

void SSHClient::close_tab(int index) {
    SessionPage* page = _page_at(index);
    if (!page) return;
    // Asked for a running session alone; an empty or ended page closes at once.
    if (page->running() &&
        !Dialogs::question(this, QStringLiteral("关闭会话"),
                           QStringLiteral("会话“%1”正在运行，确定关闭？").arg(_tab_title(page)),
                           QStringLiteral("关闭"), QStringLiteral("取消")))
        return;
    _remove_page(page);
}

void SSHClient::close_other_tabs(int index) {
    SessionPage* keep = _page_at(index);
    if (!keep) return;
    // Collected as pointers before anything is removed, because each removal shifts the indexes of
    // the tabs behind it.
    QList<SessionPage*> others = pages();
    others.removeAll(keep);
    QList<SessionPage*> running;
    for (SessionPage* page : others)
        if (page->running()) running << page;
    // One question for the whole group, naming the running sessions, instead of one box for each.
    // Refusing leaves the idle pages open too.
    if (!running.isEmpty() &&
        !Dialogs::question(this, QStringLiteral("关闭其他"),
                           QStringLiteral("有 %1 个会话正在运行（%2），确定关闭？")
                               .arg(QString::number(running.size()), _tab_titles(running)),
                           QStringLiteral("关闭"), QStringLiteral("取消")))
        return;
    // One after another, each with its own wait: three sessions slow to stop can take up to 3 x 3
    // = 9 seconds. The kept page means the count does not reach zero here.
    for (SessionPage* page : others) _remove_page(page);
}

// Works for a running and for an ended session alike, since the page keeps its server record after
// the end.
void SSHClient::duplicate_tab(int index) {
    SessionPage* page = _page_at(index);
    if (!page || !page->has_server()) return;
    _connect_in_new_tab(page->server());
}

void SSHClient::_connect_in_new_tab(const ServerRecord& server) {
    // Tabs are counted, not sessions: a page whose session has ended still takes a place until it
    // is closed.
    if (session_tabs->count() >= kMaxSessions) {
        Dialogs::warning(
            this, QStringLiteral("提示"),
            QStringLiteral("最多同时打开 %1 个会话，请先关闭不用的会话").arg(kMaxSessions));
        return;
    }
    SessionPage* page = _add_page();
    // A new page whose connection could not even begin goes again.
    if (!page->connect_ssh(server, m_terminal_mode)) _remove_page(page);
}

// The record passed on is a reference to the page's own, so connect_ssh() has to cope with being
// handed the record it is about to store.
void SSHClient::reconnect_tab(int index) {
    SessionPage* page = _page_at(index);
    if (!page || !page->ended()) return;
    // The same server in the same page, in the view chosen now.
    page->connect_ssh(page->server(), m_terminal_mode);
}

// Builds the menu for one tab; the caller owns it. What is enabled is settled here and does not
// change while the menu is open.
QMenu* SSHClient::create_tab_menu(int index) {
    // The page is remembered and not the index, because tabs can move or close before an entry is
    // chosen. The handlers look the index up again; for a page that has gone, the pointer is null,
    // the index -1, and the tab methods return without doing anything.
    const QPointer<SessionPage> page = _page_at(index);
    auto* menu = new QMenu(this);
    QAction* duplicate = menu->addAction(QStringLiteral("复制会话"));
    duplicate->setObjectName("duplicate_session");
    duplicate->setEnabled(page && page->has_server());
    connect(duplicate, &QAction::triggered, this,
            [this, page] { duplicate_tab(session_tabs->indexOf(page)); });
    QAction* reconnect = menu->addAction(QStringLiteral("重新连接"));
    reconnect->setObjectName("reconnect_session");
    reconnect->setEnabled(page && page->ended());
    connect(reconnect, &QAction::triggered, this,
            [this, page] { reconnect_tab(session_tabs->indexOf(page)); });
    menu->addSeparator();
    QAction* close_others = menu->addAction(QStringLiteral("关闭其他"));
    close_others->setObjectName("close_other_sessions");
    close_others->setEnabled(page && session_tabs->count() > 1);
    connect(close_others, &QAction::triggered, this,
            [this, page] { close_other_tabs(session_tabs->indexOf(page)); });
    return menu;
}

// Asks before closing when two or more sessions run; a single one is ended without a question. The
// pages are closed here but stay in their tabs until the destructor deletes them.
void SSHClient::closeEvent(QCloseEvent* event) {
    console_line(QStringLiteral("窗口关闭事件触发"));
    QList<SessionPage*> running;
    for (SessionPage* page : pages())
        if (page->running()) running << page;
    if (running.size() >= 2 &&
        !Dialogs::question(this, QStringLiteral("退出"),
                           QStringLiteral("有 %1 个会话正在运行（%2），确定退出？")
                               .arg(QString::number(running.size()), _tab_titles(running)),
                           QStringLiteral("退出"), QStringLiteral("取消"))) {
        // An ignored close event leaves the window open with its sessions untouched, as nothing
        // has been stopped so far.
        event->ignore();
        return;
    }
    try {
        for (SessionPage* page : pages()) {
            // The worker pointer empties by itself when a worker has deleted itself, so it is
            // tested before isRunning().
            if (page->worker() && page->worker()->isRunning())
                console_line(QStringLiteral("关闭窗口：SSH线程正在运行，正在停止..."));
            // The waits add up: four sessions that do not stop in time hold the closing for up to
            // 4 x 2000 ms = 8 seconds.
            page->close_session(2000);
        }
        console_line(QStringLiteral("所有线程已停止，窗口即将关闭"));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("关闭窗口时发生错误: %1").arg(QString::fromUtf8(e.what())));
    }
    // Outside the try block, so the window closes even when stopping a session threw an exception.
    event->accept();
}

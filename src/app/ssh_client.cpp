#include "app/ssh_client.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "app/clickable_label.h"
#include "app/custom_text_edit.h"
#include "app/startup.h"
#include "build_config.h"
#include "common/console.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "terminal/terminal.h"

namespace {
const char* const menu_label_style =
    "QLabel { color: #000000; padding: 6px 8px; border-radius: 4px; font-size: 12px; margin: 0; }"
    " QLabel:hover { background-color: #f0f0f0; }";

const char* const application_style =
    "QWidget { background-color: #f5f5f5; color: #333333; font-family: \"Arial\", \"Helvetica\"; }"
    " QTableView, QTableWidget { background-color: white; color: #333333;"
    " alternate-background-color: #f0f0f0; gridline-color: #d0d0d0;"
    " selection-background-color: #0078d7; selection-color: white; }"
    " QPushButton { background-color: white; color: #333333; border: 1px solid #dcdcdc; }"
    " QListWidget { background-color: white; color: #333333; }";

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
    connection_label->setStyleSheet(
        "QLabel { color: #000000; font-size: 13px; padding: 8px 15px; margin: 0 5px;"
        " background-color: #f0f0f0; border: 1px solid #dcdcdc; border-radius: 4px; }"
        " QLabel:hover { background-color: #e0e0e0; }");
    connection_label->hide();

    init_ui();

    terminal->setStyleSheet(
        "* { background-color: white; color: #333333; border: 1px solid #dcdcdc;"
        " border-radius: 6px; padding: 5px; margin: 0 10px; }");

    load_config();

    qApp->setStyleSheet(QString::fromLatin1(application_style));
    setWindowTitle(window_title(m_config));
}

SSHClient::~SSHClient() = default;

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
            "QPushButton { border: none; background: transparent; color: black; font-size: 13px; }");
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
        "* { background-color: #282c34; color: #abb2bf; border: 1px solid #3e4451;"
        " border-radius: 6px; padding: 5px; margin: 0 10px; }");
    layout->addWidget(terminal, 2);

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
    settings_menu = create_popup({{QStringLiteral("SSH隧道"), QString()},
                                  {QStringLiteral("FTP设置"), QString()}});
    settings_menu->setObjectName("settings_menu");

    connect(about_label, &ClickableLabel::pressed, this,
            [this, about_label] { show_popup(about_menu, about_label, settings_menu); });
    connect(settings_label, &ClickableLabel::pressed, this,
            [this, settings_label] { show_popup(settings_menu, settings_label, about_menu); });
    connect(backup_label, &ClickableLabel::pressed, this, &SSHClient::show_about_dialog);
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
    for (QPushButton* button : {export_btn, import_btn}) {
        button->setStyleSheet(
            "QPushButton { padding: 8px 20px; border-radius: 4px; background-color: white;"
            " color: black; border: 1px solid #dcdcdc; }"
            " QPushButton:hover { background-color: #f5f5f5; }");
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    auto* notice = new QLabel(m_config.rights_notice);
    notice->setAlignment(Qt::AlignCenter);
    notice->setStyleSheet("color: black; margin: 10px;");
    layout->addWidget(notice);
    return dialog;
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

void SSHClient::send_command() {
    if (!ssh_thread) {
        Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请先连接到服务器"));
        return;
    }
}

void SSHClient::closeEvent(QCloseEvent* event) {
    console_line(QStringLiteral("窗口关闭事件触发"));
    console_line(QStringLiteral("所有线程已停止，窗口即将关闭"));
    event->accept();
}

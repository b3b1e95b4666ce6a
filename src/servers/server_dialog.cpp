#include "servers/server_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/app_paths.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "common/typed_input.h"

namespace {
const char* const field_style =
    "QLineEdit { padding: 0 5px; border: 1px solid #dcdcdc; border-radius: 4px;"
    " background-color: white; font-size: 13px; min-height: 30px; }"
    " QLineEdit:focus { border: 1px solid #1a73e8; }";

const char* const label_style = "QLabel { color: black; font-size: 13px; padding-right: 10px; }";

const char* const save_style =
    "QPushButton { padding: 8px 25px; border-radius: 4px; font-size: 14px; height: 35px;"
    " min-width: 80px; background-color: #1a73e8; color: white; border: none; }"
    " QPushButton:hover { background-color: #1557b0; }";

const char* const cancel_style =
    "QPushButton { padding: 8px 25px; border-radius: 4px; font-size: 14px; height: 35px;"
    " min-width: 80px; background-color: #f8f9fa; color: #333; border: 1px solid #dcdcdc; }"
    " QPushButton:hover { background-color: #e8e8e8; }";
}  // namespace

ServerDialog::ServerDialog(const AppPaths& paths, const QString& db_path,
                           const std::optional<ServerRecord>& server, QWidget* parent)
    : QDialog(parent),
      m_db_path(db_path),
      m_protector(PasswordProtector::for_paths(paths)),
      m_server(server) {
    setWindowTitle(QStringLiteral("服务器信息"));
    setFixedSize(400, 300);
    _build(server);
}

void ServerDialog::_build(const std::optional<ServerRecord>& server) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    auto* form = new QFormLayout;
    form->setSpacing(15);
    auto add_field = [&](const QString& label_text, const char* object_name, const QString& value) {
        auto* edit = new QLineEdit(value);
        edit->setObjectName(QLatin1String(object_name));
        edit->setFixedHeight(32);
        edit->setStyleSheet(QLatin1String(field_style));
        auto* label = new QLabel(label_text);
        label->setStyleSheet(QLatin1String(label_style));
        form->addRow(label, edit);
        return edit;
    };
    m_name_edit =
        add_field(QStringLiteral("服务器名称:"), "name_edit", server ? server->name : QString());
    m_ip_edit = add_field(QStringLiteral("IP地址:"), "ip_edit", server ? server->ip : QString());
    m_port_edit = add_field(QStringLiteral("端口:"), "port_edit",
                            server ? server->port.toString() : QStringLiteral("22"));
    m_username_edit = add_field(QStringLiteral("用户名:"), "username_edit",
                                server ? server->username : QStringLiteral("root"));
    m_password_edit =
        add_field(QStringLiteral("密码:"), "password_edit", server ? server->password : QString());
    m_password_edit->setEchoMode(QLineEdit::Password);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 10, 0, 0);
    m_save_btn = new QPushButton(QStringLiteral("保存"));
    m_save_btn->setObjectName("save_btn");
    m_save_btn->setStyleSheet(QLatin1String(save_style));
    m_save_btn->setDefault(true);
    m_cancel_btn = new QPushButton(QStringLiteral("取消"));
    m_cancel_btn->setObjectName("cancel_btn");
    m_cancel_btn->setStyleSheet(QLatin1String(cancel_style));
    m_cancel_btn->setAutoDefault(false);
    buttons->addWidget(m_save_btn);
    buttons->addStretch();
    buttons->addWidget(m_cancel_btn);
    layout->addLayout(buttons);

    connect(m_save_btn, &QPushButton::clicked, this, &ServerDialog::save_server);
    connect(m_cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
}

void ServerDialog::save_server() {
    ServerRecord record;
    record.name = strip_text(m_name_edit->text());
    record.ip = strip_text(m_ip_edit->text());
    const QString port_text = strip_text(m_port_edit->text());
    record.username = strip_text(m_username_edit->text());
    record.password = strip_text(m_password_edit->text());
    if (record.name.isEmpty() || record.ip.isEmpty() || port_text.isEmpty() ||
        record.username.isEmpty() || record.password.isEmpty()) {
        Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请填写所有字段"));
        return;
    }

    QString reason;
    const std::optional<qint64> port = parse_whole_number(port_text, &reason);
    if (port && (*port < 1 || *port > 65535)) reason = QStringLiteral("端口号必须在1-65535之间");
    if (!port || !reason.isEmpty()) {
        Dialogs::warning(this, QStringLiteral("错误"),
                         QStringLiteral("端口号格式错误: %1").arg(reason));
        return;
    }
    record.port = static_cast<int>(*port);

    QString error;
    switch (_store(record, &error)) {
        case Outcome::saved:
            emit data_updated(record.name);
            accept();
            return;
        case Outcome::name_taken:
            Dialogs::warning(this, QStringLiteral("错误"),
                             QStringLiteral("服务器名称 \"%1\" 已存在").arg(record.name));
            return;
        case Outcome::failed:
            Dialogs::critical(this, QStringLiteral("错误"),
                              QStringLiteral("保存失败: %1").arg(error));
            return;
    }
}

ServerDialog::Outcome ServerDialog::_store(const ServerRecord& record, QString* error) {
    const std::optional<QString> password = m_protector.protect(record.password, error);
    if (!password) return Outcome::failed;

    Database db(m_db_path);
    auto failed = [&] {
        *error = db.error();
        return Outcome::failed;
    };
    if (!db.is_open() || !db.begin()) return failed();

    QList<Database::Row> rows;
    if (!m_server) {
        if (!db.query(QStringLiteral("SELECT id FROM servers WHERE name = ?"), {record.name},
                      &rows))
            return failed();
        if (!rows.isEmpty()) return Outcome::name_taken;
        if (!db.exec(QStringLiteral("INSERT INTO servers (name, ip, username, port, password) "
                                    "VALUES (?, ?, ?, ?, ?)"),
                     {record.name, record.ip, record.username, record.port, *password}))
            return failed();
    } else {
        if (record.name != m_server->name) {
            if (!db.query(QStringLiteral("SELECT id FROM servers WHERE name = ? AND name != ?"),
                          {record.name, m_server->name}, &rows))
                return failed();
            if (!rows.isEmpty()) return Outcome::name_taken;
            if (!db.exec(QStringLiteral("UPDATE servers SET name = ?, ip = ?, username = ?, "
                                        "port = ?, password = ? WHERE name = ?"),
                         {record.name, record.ip, record.username, record.port, *password,
                          m_server->name}))
                return failed();
        } else if (!db.exec(QStringLiteral("UPDATE servers SET ip = ?, username = ?, port = ?, "
                                           "password = ? WHERE name = ?"),
                            {record.ip, record.username, record.port, *password, m_server->name})) {
            return failed();
        }
        // Deleted meanwhile (another window): an update of nothing is no save.
        if (db.changes() == 0) {
            *error = QStringLiteral("服务器 \"%1\" 已不存在").arg(m_server->name);
            return Outcome::failed;
        }
    }
    if (!db.commit()) return failed();
    return Outcome::saved;
}

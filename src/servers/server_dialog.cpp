/*
 * Lets the user enter or edit one server and writes it to the database. _build creates the widgets
 * and fills them from the given record or from defaults; the login method's combo box then drives
 * _show_rows_for, which shows the matching rows and resizes the window. save_server turns the
 * fields into a record, checks it and passes it to _store, which protects the password and does
 * the database work in one transaction. The Outcome that comes back decides between closing the
 * dialog and showing a message. m_server, the record as it was opened, decides between insert and
 * update, and its name finds the row to update.
 */
#include "servers/server_dialog.h"

#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/app_paths.h"
#include "common/database.h"
#include "common/dialogs.h"
#include "common/plain_widgets.h"
#include "common/server_database.h"
#include "common/typed_input.h"

namespace {
// The 30px minimum height plus two 1px borders makes the 32 pixels that _build fixes for each
// field.
const char* const field_style =
    "QLineEdit { padding: 0 5px; border: 1px solid #dcdcdc; border-radius: 4px;"
    " background-color: white; font-size: 13px; min-height: 30px; }"
    " QLineEdit:focus { border: 1px solid #1a73e8; }";

const char* const combo_style =
    "QComboBox { padding: 0 5px; border: 1px solid #dcdcdc; border-radius: 4px;"
    " background-color: white; font-size: 13px; min-height: 30px; }"
    " QComboBox:focus { border: 1px solid #1a73e8; }";

const char* const browse_style =
    "QPushButton { padding: 0 10px; border-radius: 4px; font-size: 13px; height: 30px;"
    " background-color: #f8f9fa; color: #333; border: 1px solid #dcdcdc; }"
    " QPushButton:hover { background-color: #e8e8e8; }";

// The password layout is the original 400 x 300 plus the "认证方式:" row; each
// row shown or hidden adds or takes away one field's height and the form's spacing.
constexpr int dialog_width = 400;
// The height for five visible rows; _show_rows_for adds or subtracts from there.
constexpr int base_height = 300;
// 32 is the fixed field height and 15 the form's spacing, both set in _build; change them together
// or the window no longer fits its rows.
constexpr int row_height = 32 + 15;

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

// m_server stays as it was at opening for the dialog's whole life. _store needs the old name from
// it to find the row after the user has typed a new one.
ServerDialog::ServerDialog(const AppPaths& paths, const QString& db_path,
                           const std::optional<ServerRecord>& server, QWidget* parent)
    : QDialog(parent),
      m_home(paths.home()),
      m_db_path(db_path),
      m_protector(PasswordProtector::for_paths(paths)),
      m_server(server) {
    setWindowTitle(QStringLiteral("服务器信息"));
    _build(server);
}

AuthMethod ServerDialog::auth_method() const {
    // Each item carries its method as an integer, so the result does not depend on the order or
    // wording of the entries.
    return static_cast<AuthMethod>(m_auth_combo->currentData().toInt());
}

void ServerDialog::set_auth_method(AuthMethod method) {
    // findData always finds a match for the three methods that _build adds. The rows follow
    // through currentIndexChanged, which Qt emits only when the index really changes.
    m_auth_combo->setCurrentIndex(m_auth_combo->findData(static_cast<int>(method)));
}

// Hiding a row does not clear its field: text typed for one method is still there when the user
// switches away and back. save_server therefore has to choose which fields count.
void ServerDialog::_show_rows_for(AuthMethod method) {
    const bool key = method == AuthMethod::key_file;
    const bool password_row = method != AuthMethod::agent;
    m_key_file_label->setVisible(key);
    m_key_file_row->setVisible(key);
    m_password_label->setVisible(password_row);
    m_password_edit->setVisible(password_row);
    // The same field serves as password and as key passphrase; the hint tells the user that the
    // passphrase may stay empty.
    m_password_edit->setPlaceholderText(key ? QStringLiteral("密钥的密码短语，没有则留空")
                                            : QString());
    // Five rows as originally, plus the choice, plus the key file, less the password.
    const int rows = 6 + (key ? 1 : 0) - (password_row ? 0 : 1);
    // A password login has 6 rows and gets 300 + 47 = 347 pixels, a key file has 7 rows and gets
    // 394, an agent has 5 and gets 300.
    setFixedSize(dialog_width, base_height + (rows - 5) * row_height);
}

void ServerDialog::browse_key_file() {
    const QString chosen =
        Dialogs::open_file_name(this, QStringLiteral("选择密钥文件"),
                                QDir(m_home).filePath(QStringLiteral(".ssh")));
    // An empty result leaves the path already in the field untouched.
    if (!chosen.isEmpty()) m_key_file_edit->setText(chosen);
}

// Called once, from the constructor. The signal connections and the first _show_rows_for come
// last, because they use the widgets created above them.
void ServerDialog::_build(const std::optional<ServerRecord>& server) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    auto* form = new QFormLayout;
    form->setSpacing(15);
    // Adds a labelled line edit as the form's next row and returns the edit only, so the order of
    // the calls is the order on screen.
    auto add_field = [&](const QString& label_text, const char* object_name, const QString& value) {
        auto* edit = new QLineEdit(value);
        edit->setObjectName(QLatin1String(object_name));
        edit->setFixedHeight(32);
        edit->setStyleSheet(QLatin1String(field_style));
        auto* label = new PlainLabel(label_text);
        label->setStyleSheet(QLatin1String(label_style));
        form->addRow(label, edit);
        return edit;
    };
    m_name_edit =
        add_field(QStringLiteral("服务器名称:"), "name_edit", server ? server->name : QString());
    m_ip_edit = add_field(QStringLiteral("IP地址:"), "ip_edit", server ? server->ip : QString());
    // A stored port that is not a whole number, such as 22.5, is shown as it is; save_server then
    // refuses it until it is corrected.
    m_port_edit = add_field(QStringLiteral("端口:"), "port_edit",
                            server ? server->port.toString() : QStringLiteral("22"));
    m_username_edit = add_field(QStringLiteral("用户名:"), "username_edit",
                                server ? server->username : QStringLiteral("root"));
    m_auth_combo = new QComboBox;
    m_auth_combo->setObjectName("auth_combo");
    m_auth_combo->setFixedHeight(32);
    m_auth_combo->setStyleSheet(QLatin1String(combo_style));
    // The first item added becomes the current one, so the combo box starts on password.
    for (AuthMethod method : {AuthMethod::password, AuthMethod::key_file, AuthMethod::agent})
        m_auth_combo->addItem(auth_method_label(method), static_cast<int>(method));
    auto* auth_label = new PlainLabel(QStringLiteral("认证方式:"));
    auth_label->setStyleSheet(QLatin1String(label_style));
    form->addRow(auth_label, m_auth_combo);

    // The edit and its button share one container widget, so _show_rows_for can hide both with a
    // single call.
    m_key_file_row = new QWidget;
    auto* key_row = new QHBoxLayout(m_key_file_row);
    key_row->setContentsMargins(0, 0, 0, 0);
    key_row->setSpacing(5);
    m_key_file_edit = new QLineEdit(server ? server->key_file : QString());
    m_key_file_edit->setObjectName("key_file_edit");
    m_key_file_edit->setFixedHeight(32);
    m_key_file_edit->setStyleSheet(QLatin1String(field_style));
    m_browse_btn = new QPushButton(QStringLiteral("浏览..."));
    m_browse_btn->setObjectName("browse_btn");
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would press this
    // one while it has the focus. The cancel button is treated the same way, which leaves save as
    // the default.
    m_browse_btn->setAutoDefault(false);
    m_browse_btn->setFixedHeight(32);
    m_browse_btn->setStyleSheet(QLatin1String(browse_style));
    key_row->addWidget(m_key_file_edit);
    key_row->addWidget(m_browse_btn);
    m_key_file_label = new PlainLabel(QStringLiteral("密钥文件:"));
    m_key_file_label->setStyleSheet(QLatin1String(label_style));
    form->addRow(m_key_file_label, m_key_file_row);

    m_password_edit =
        add_field(QStringLiteral("密码:"), "password_edit", server ? server->password : QString());
    m_password_edit->setEchoMode(QLineEdit::Password);
    // add_field does not return the label it made, so it is fetched back from the form;
    // _show_rows_for must hide it along with the field.
    m_password_label = qobject_cast<QLabel*>(form->labelForField(m_password_edit));
    // Only now does the form belong to the dialog's layout. This makes its widgets children of the
    // dialog, which deletes them; the member pointers own nothing.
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

    // QOverload selects the int version of the signal, which also has a QString version in Qt 5.
    connect(m_auth_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { _show_rows_for(auth_method()); });
    connect(m_browse_btn, &QPushButton::clicked, this, &ServerDialog::browse_key_file);
    set_auth_method(server ? server->auth : AuthMethod::password);
    // Called directly as well, because for a password server the index is already right, no signal
    // comes, and the rows and window size would stay unset.
    _show_rows_for(auth_method());
    connect(m_save_btn, &QPushButton::clicked, this, &ServerDialog::save_server);
    connect(m_cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
}

// Works on a fresh record and leaves m_server alone, so a refused save can simply be tried again.
void ServerDialog::save_server() {
    ServerRecord record;
    record.name = strip_text(m_name_edit->text());
    record.ip = strip_text(m_ip_edit->text());
    // Kept as text until the check for empty fields is done, so that an empty port gets that
    // message and not the one about number format.
    const QString port_text = strip_text(m_port_edit->text());
    record.username = strip_text(m_username_edit->text());
    record.auth = auth_method();
    // Only what the chosen method uses is kept: a key server's passphrase may
    // be empty, an agent server has none.
    if (record.auth != AuthMethod::agent) record.password = strip_text(m_password_edit->text());
    if (record.auth == AuthMethod::key_file) record.key_file = strip_text(m_key_file_edit->text());
    // What must be filled in depends on the method: the password itself, the key file's path, or
    // nothing more for an agent. An empty passphrase is no reason to refuse.
    const bool missing = record.auth == AuthMethod::password ? record.password.isEmpty()
                         : record.auth == AuthMethod::key_file ? record.key_file.isEmpty()
                                                                 : false;
    if (record.name.isEmpty() || record.ip.isEmpty() || port_text.isEmpty() ||
        record.username.isEmpty() || missing) {
        Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请填写所有字段"));
        return;
    }

    QString reason;
    // reason stays empty when the text parses, so the range test below can use it for its own
    // message. "22.5" fails in the parser; "70000" parses and is then refused for its range.
    const std::optional<qint64> port = parse_whole_number(port_text, &reason);
    if (port && (*port < 1 || *port > 65535)) reason = QStringLiteral("端口号必须在1-65535之间");
    if (!port || !reason.isEmpty()) {
        Dialogs::warning(this, QStringLiteral("错误"),
                         QStringLiteral("端口号格式错误: %1").arg(reason));
        return;
    }
    // The range check above guarantees that the value fits an int.
    record.port = static_cast<int>(*port);

    QString error;
    switch (_store(record, &error)) {
        case Outcome::saved:
            // Emitted after the commit, so directly connected receivers already read the new row,
            // and before accept, while the dialog is still open.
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

// Returns saved only after a successful commit; each earlier return leaves the transaction
// uncommitted, added columns included. error is meant for the failed outcome, while name_taken
// gets its message from save_server.
ServerDialog::Outcome ServerDialog::_store(const ServerRecord& record, QString* error) {
    // An empty passphrase (or an agent server's nothing) is stored as it is.
    const std::optional<QString> password =
        record.password.isEmpty() ? QStringLiteral("") : m_protector.protect(record.password, error);
    // Protection is done before the database is opened, so a failure here has touched nothing
    // there.
    if (!password) return Outcome::failed;
    const QString auth = auth_method_name(record.auth);
    // Bound as text, never as NULL, which the column refuses.
    const QString key_file = record.key_file.isNull() ? QStringLiteral("") : record.key_file;

    Database db(m_db_path);
    // Reads the database's error at the moment of the failure, so call it right after the step
    // that failed.
    auto failed = [&] {
        *error = db.error();
        return Outcome::failed;
    };
    // The order matters: the transaction must be open before the columns are added, so that they
    // are committed or dropped together with the row, and the statements below name those columns.
    if (!db.is_open() || !db.begin() || !ensure_login_columns(db)) return failed();

    QList<Database::Row> rows;
    if (!m_server) {
        // Asking first lets a duplicate be reported as name_taken; the table's UNIQUE constraint
        // alone would only produce a general failure.
        if (!db.query(QStringLiteral("SELECT id FROM servers WHERE name = ?"), {record.name},
                      &rows))
            return failed();
        if (!rows.isEmpty()) return Outcome::name_taken;
        if (!db.exec(QStringLiteral("INSERT INTO servers (name, ip, username, port, password, "
                                    "auth, key_file) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                     {record.name, record.ip, record.username, record.port, *password, auth,
                      key_file}))
            return failed();
    } else {
        // An unchanged name skips the duplicate check, since the row found would be the server's
        // own.
        if (record.name != m_server->name) {
            if (!db.query(QStringLiteral("SELECT id FROM servers WHERE name = ? AND name != ?"),
                          {record.name, m_server->name}, &rows))
                return failed();
            // From here the row is still found by its old name: renaming "a" to "b" sets name to
            // "b" where name is "a".
            if (!rows.isEmpty()) return Outcome::name_taken;
            if (!db.exec(QStringLiteral("UPDATE servers SET name = ?, ip = ?, username = ?, "
                                        "port = ?, password = ?, auth = ?, key_file = ? "
                                        "WHERE name = ?"),
                         {record.name, record.ip, record.username, record.port, *password, auth,
                          key_file, m_server->name}))
                return failed();
        } else if (!db.exec(QStringLiteral("UPDATE servers SET ip = ?, username = ?, port = ?, "
                                           "password = ?, auth = ?, key_file = ? WHERE name = ?"),
                            {record.ip, record.username, record.port, *password, auth,
                             key_file, m_server->name})) {
            return failed();
        }
        // Deleted meanwhile (another window): an update of nothing is no save.
        if (db.changes() == 0) {
            *error = QStringLiteral("服务器 \"%1\" 已不存在").arg(m_server->name);
            return Outcome::failed;
        }
    }
    // The commit can fail as well, and nothing counts as saved until it has succeeded.
    if (!db.commit()) return failed();
    return Outcome::saved;
}

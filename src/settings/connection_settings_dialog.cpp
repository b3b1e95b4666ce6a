/*
 * Fills, checks and saves one settings file through a dialog. The build step creates the widgets,
 * connects their signals and then loads the file, and the other methods use the widget pointers it
 * sets, so nothing else may run before it. Testing and saving both read the fields afresh, strip
 * them and share the check for a missing login. A null auth_combo marks a dialog without a login
 * choice, and the code treats that as a password login. Subclasses supply the test itself and may
 * handle further members after a load and before a save.
 */
#include "settings/connection_settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/console.h"
#include "common/dialogs.h"
#include "common/password_protector.h"
#include "common/plain_widgets.h"
#include "common/typed_input.h"

// Only stores its arguments. The load at the end of build calls the virtual _apply_loaded, and a
// call made during this base constructor would not reach a subclass's override.
ConnectionSettingsDialog::ConnectionSettingsDialog(const AppPaths& paths, const Texts& texts,
                                                   QWidget* parent)
    : QDialog(parent), m_paths(paths), m_texts(texts) {}

// The order matters: widgets first, then defaults, signals, the initial row layout, and the file
// last, so that its values pass through the connected slots.
void ConnectionSettingsDialog::build(const Look& look) {
    setWindowTitle(m_texts.title);
    setFixedSize(m_texts.size);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(look.margins);
    layout->setSpacing(look.spacing);

    enable_checkbox = new QCheckBox(m_texts.check_box);
    enable_checkbox->setObjectName("enable_checkbox");
    enable_checkbox->setStyleSheet(look.check_box);
    layout->addWidget(enable_checkbox);

    auto* form = new QFormLayout;
    form->setSpacing(look.form_spacing);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // The widgets get no parent here; they become the dialog's children when the form is added to
    // the main layout.
    const auto add_field = [&](const QString& label_text, const char* name) {
        auto* field = new QLineEdit;
        field->setObjectName(name);
        field->setStyleSheet(look.field);
        auto* label = new PlainLabel(label_text);
        label->setStyleSheet(look.label);
        form->addRow(label, field);
        return field;
    };
    host_input = add_field(m_texts.host_label, "host_input");
    port_input = add_field(QStringLiteral("端口:"), "port_input");
    username_input = add_field(QStringLiteral("用户名:"), "username_input");
    if (m_texts.with_auth) _add_auth_rows(form, look);
    password_input = add_field(QStringLiteral("密码:"), "password_input");
    password_input->setEchoMode(QLineEdit::Password);
    // Kept because the agent login hides the label together with its field.
    m_password_label = qobject_cast<QLabel*>(form->labelForField(password_input));
    // Defaults go in first; load_settings replaces only those the file supplies.
    host_input->setText(m_texts.defaults.host);
    port_input->setText(m_texts.defaults.port);
    username_input->setText(m_texts.defaults.username);
    password_input->setText(m_texts.defaults.password);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, look.buttons_top_margin, 0, 0);
    buttons->setSpacing(look.buttons_spacing);
    test_btn = new QPushButton(QStringLiteral("测试连接"));
    save_btn = new QPushButton(QStringLiteral("保存"));
    cancel_btn = new QPushButton(QStringLiteral("取消"));
    test_btn->setObjectName("test_btn");
    save_btn->setObjectName("save_btn");
    cancel_btn->setObjectName("cancel_btn");
    test_btn->setStyleSheet(look.button);
    save_btn->setStyleSheet(look.save_button.isEmpty() ? look.button : look.save_button);
    cancel_btn->setStyleSheet(look.button);
    buttons->addWidget(test_btn);
    buttons->addStretch();
    buttons->addWidget(save_btn);
    buttons->addWidget(cancel_btn);
    layout->addLayout(buttons);

    connect(enable_checkbox, &QCheckBox::toggled, this, &ConnectionSettingsDialog::toggle_inputs);
    connect(test_btn, &QPushButton::clicked, this, &ConnectionSettingsDialog::test_connection);
    connect(save_btn, &QPushButton::clicked, this, &ConnectionSettingsDialog::save_settings);
    connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);

    if (auth_combo) {
        // Connected only now: adding the first item in _add_auth_rows already changes the current
        // index, at a time when the password field and its label did not exist.
        connect(auth_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                [this] { _show_rows_for(auth_method()); });
        connect(browse_btn, &QPushButton::clicked, this,
                &ConnectionSettingsDialog::browse_key_file);
        // Password is already the selected item, so no signal would hide the key row. This runs
        // after addLayout because showing a widget that has no parent would open it as a window.
        _show_rows_for(AuthMethod::password);
    }
    // The toggled signal comes only on a change, so a box that starts and stays unchecked would
    // otherwise leave the fields enabled.
    toggle_inputs(enable_checkbox->isChecked());
    load_settings();
}

// Must run before the password row is added, which places the login choice and the key file
// between user name and password.
void ConnectionSettingsDialog::_add_auth_rows(QFormLayout* form, const Look& look) {
    auth_combo = new QComboBox;
    auth_combo->setObjectName("auth_combo");
    // Each item carries its enum value as data, so reading and setting the choice do not depend on
    // the order of the items. The first one added becomes the initial choice.
    for (AuthMethod method : {AuthMethod::password, AuthMethod::key_file, AuthMethod::agent})
        auth_combo->addItem(auth_method_label(method), static_cast<int>(method));
    auto* auth_label = new PlainLabel(QStringLiteral("认证方式:"));
    auth_label->setStyleSheet(look.label);
    form->addRow(auth_label, auth_combo);

    // One widget holds the path field and its button, so the form sees a single field and both are
    // hidden together.
    m_key_file_row = new QWidget;
    auto* row = new QHBoxLayout(m_key_file_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(look.buttons_spacing);
    key_file_input = new QLineEdit;
    key_file_input->setObjectName("key_file_input");
    key_file_input->setStyleSheet(look.field);
    browse_btn = new QPushButton(QStringLiteral("浏览..."));
    browse_btn->setObjectName("browse_btn");
    browse_btn->setStyleSheet(look.button);
    // Push buttons in a dialog are auto-default, so Enter in a text field could otherwise open the
    // file picker.
    browse_btn->setAutoDefault(false);
    row->addWidget(key_file_input);
    row->addWidget(browse_btn);
    m_key_file_label = new PlainLabel(QStringLiteral("密钥文件:"));
    m_key_file_label->setStyleSheet(look.label);
    form->addRow(m_key_file_label, m_key_file_row);
}

AuthMethod ConnectionSettingsDialog::auth_method() const {
    return auth_combo ? static_cast<AuthMethod>(auth_combo->currentData().toInt())
                      : AuthMethod::password;
}

// A changed index emits the signal that shows the matching rows and resizes the dialog. Without a
// login choice this does nothing.
void ConnectionSettingsDialog::set_auth_method(AuthMethod method) {
    if (auth_combo) auth_combo->setCurrentIndex(auth_combo->findData(static_cast<int>(method)));
}

// Needs the key row's widgets, so it is called only when auth_combo exists.
void ConnectionSettingsDialog::_show_rows_for(AuthMethod method) {
    const bool key = method == AuthMethod::key_file;
    const bool password_row = method != AuthMethod::agent;
    m_key_file_label->setVisible(key);
    m_key_file_row->setVisible(key);
    m_password_label->setVisible(password_row);
    password_input->setVisible(password_row);
    password_input->setPlaceholderText(key ? QStringLiteral("密钥的密码短语，没有则留空")
                                           : QString());
    // Relative to the password layout: a key gives 1 - 0 = 1 row more, the agent 0 - 1 = -1, a
    // password 0. The height is computed from the fixed base size, so repeated switching does not
    // add up.
    const int rows = (key ? 1 : 0) - (password_row ? 0 : 1);
    setFixedSize(m_texts.size + QSize(0, rows * m_texts.row_height));
}

void ConnectionSettingsDialog::browse_key_file() {
    const QString chosen = Dialogs::open_file_name(
        this, QStringLiteral("选择密钥文件"), QDir(m_paths.home()).filePath(QStringLiteral(".ssh")));
    // An empty result keeps the path already entered.
    if (!chosen.isEmpty()) key_file_input->setText(chosen);
}

// Changes only whether the fields can be edited. Their contents stay, and a save with the box
// unchecked still stores them.
void ConnectionSettingsDialog::toggle_inputs(bool state) {
    for (QLineEdit* field : {host_input, port_input, username_input, password_input})
        field->setEnabled(state);
    if (auth_combo) {
        auth_combo->setEnabled(state);
        key_file_input->setEnabled(state);
        browse_btn->setEnabled(state);
    }
}

// Each member is optional; one the file did not yield leaves its field as it was. This may run
// again later, in which case the old contents stay in such fields, not the defaults.
void ConnectionSettingsDialog::load_settings() {
    const SettingsFile::DialogLoad load =
        SettingsFile::read_for_dialog(m_paths.settings_file(m_texts.file_name), m_texts.defaults,
                                      PasswordProtector::for_paths(m_paths));
    // Whatever was read before a bad member stays applied.
    const SettingsFile::DialogFields& fields = load.fields;
    if (fields.enabled) enable_checkbox->setChecked(*fields.enabled);
    if (fields.host) host_input->setText(*fields.host);
    if (fields.port) port_input->setText(*fields.port);
    if (fields.username) username_input->setText(*fields.username);
    if (fields.password) password_input->setText(*fields.password);
    // Goes through the combo box, so the rows follow the loaded login method.
    if (fields.auth) set_auth_method(*fields.auth);
    if (fields.key_file && key_file_input) key_file_input->setText(*fields.key_file);
    // Runs before the error check, so a subclass also gets what was read ahead of a failure.
    _apply_loaded(load);
    if (!load.error.isEmpty()) {
        console_line(m_texts.load_failure.arg(load.error));
        return;
    }
    toggle_inputs(enable_checkbox->isChecked());
}

// Expects the password already stripped, so one made of spaces counts as missing.
bool ConnectionSettingsDialog::_login_missing(const QString& password) const {
    switch (auth_method()) {
        case AuthMethod::key_file:
            return strip_text(key_file_input->text()).isEmpty();
        case AuthMethod::agent:
            return false;
        case AuthMethod::password:
            break;
    }
    return password.isEmpty();
}

// Tests what is in the fields now, saved or not, and writes nothing to the settings file.
void ConnectionSettingsDialog::test_connection() {
    if (!enable_checkbox->isChecked()) {
        Dialogs::warning(this, QStringLiteral("警告"), m_texts.test_refused);
        return;
    }
    const QString host = strip_text(host_input->text());
    const QString username = strip_text(username_input->text());
    const QString password = strip_text(password_input->text());
    const QString port_text = strip_text(port_input->text());
    // The port is converted before the emptiness check: an empty port fails here.
    const auto port = SettingsFile::port_from_text(port_text);
    if (!port) {
        Dialogs::critical(this, QStringLiteral("错误"),
                          QStringLiteral("连接失败: 端口号无效: \"%1\"").arg(port_text));
        return;
    }
    // Port 0 converts to a number but is treated like an unfilled field.
    if (host.isEmpty() || username.isEmpty() || _login_missing(password) || *port == 0) {
        Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请填写所有字段"));
        return;
    }
    QString error;
    // Cleared for each run, or an earlier cancel would hide the error box of a later failure.
    m_test_cancelled = false;
    if (_run_test(host, *port, username, password, &error))
        Dialogs::information(this, QStringLiteral("成功"), m_texts.test_success);
    else if (m_test_cancelled)
        console_line(QStringLiteral("连接测试已取消"));
    else
        Dialogs::critical(this, QStringLiteral("错误"), QStringLiteral("连接失败: %1").arg(error));
}

// With the box unchecked no field is checked, so incomplete settings can be stored while the
// feature is off.
void ConnectionSettingsDialog::save_settings() {
    ConnectionSettings settings;
    settings.enabled = enable_checkbox->isChecked();
    settings.host = strip_text(host_input->text());
    settings.port = strip_text(port_input->text());
    settings.username = strip_text(username_input->text());
    settings.auth = auth_method();
    // Only what the chosen login uses is kept.
    if (settings.auth != AuthMethod::agent) settings.password = strip_text(password_input->text());
    // The agent login stores neither value, and a password login stores no key file, even if the
    // hidden field still holds a path.
    if (settings.auth == AuthMethod::key_file) settings.key_file = strip_text(key_file_input->text());
    if (settings.enabled) {
        if (settings.host.isEmpty() || settings.port.isEmpty() || settings.username.isEmpty() ||
            _login_missing(settings.password)) {
            Dialogs::warning(this, QStringLiteral("警告"), QStringLiteral("请填写所有字段"));
            return;
        }
        // The conversion serves only as a check, refusing 0 and 70000 for example; the settings
        // keep the port as text.
        const auto port = SettingsFile::port_from_text(settings.port);
        if (!port || *port < 1 || *port > 65535) {
            Dialogs::warning(this, QStringLiteral("错误"),
                             QStringLiteral("端口号必须是1-65535之间的数字"));
            return;
        }
    }
    // Last step before writing, so the subclass's members are added only to settings that passed
    // the checks.
    _complete_settings(&settings);
    QString error;
    // On failure the dialog stays open with its input intact, so the user can try again.
    if (!SettingsFile::save(m_paths, m_texts.file_name, settings,
                            PasswordProtector::for_paths(m_paths), &error)) {
        Dialogs::critical(this, QStringLiteral("错误"), m_texts.save_failure.arg(error));
        return;
    }
    Dialogs::information(this, QStringLiteral("成功"), m_texts.saved);
    accept();
}

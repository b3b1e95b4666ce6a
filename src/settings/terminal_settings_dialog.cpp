/*
 * Fills a form from a ViewSettings and turns the form back into one. The constructor copies the
 * given settings into m_settings and sets each widget from them. settings() starts from that copy
 * and overwrites the members that have a widget, so terminal_mode, which has none, passes through
 * unchanged. The buttons only accept or reject the dialog, and settings() reads the widgets as
 * they stand after either, so the caller has to look at the dialog's result first.
 */
#include "settings/terminal_settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontComboBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

TerminalSettingsDialog::TerminalSettingsDialog(const ViewSettings& settings,
                                               const QString& shown_family, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setObjectName("terminal_settings_dialog");
    setWindowTitle(QStringLiteral("终端设置"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;

    font_family = new QFontComboBox;
    font_family->setObjectName("font_family");
    // Only fonts whose characters all take one cell keep the grid.
    font_family->setFontFilters(QFontComboBox::MonospacedFonts);
    font_family->setEditable(false);
    // An empty family stands for the built-in choice and names no font, so the list starts at the
    // family the view draws with.
    font_family->setCurrentFont(
        QFont(settings.font_family.isEmpty() ? shown_family : settings.font_family));
    // Read back from the list instead of copied from shown_family, so that settings() compares two
    // names the widget itself gave. Otherwise an untouched list could pass for a new choice.
    m_shown_family = font_family->currentFont().family();
    form->addRow(QStringLiteral("字体："), font_family);

    font_size = new QSpinBox;
    font_size->setObjectName("font_size");
    font_size->setRange(ViewSettings::kMinFontSize, ViewSettings::kMaxFontSize);
    font_size->setValue(settings.font_size);
    form->addRow(QStringLiteral("字号："), font_size);

    scrollback_lines = new QSpinBox;
    scrollback_lines->setObjectName("scrollback_lines");
    // The range has to be set before the value. A QSpinBox starts with 0 to 99 and clamps
    // setValue(), so 10000 set first would become 99 and then be raised to kMinScrollback, 1000.
    scrollback_lines->setRange(ViewSettings::kMinScrollback, ViewSettings::kMaxScrollback);
    scrollback_lines->setSingleStep(1000);
    scrollback_lines->setGroupSeparatorShown(true);
    scrollback_lines->setValue(settings.scrollback_lines);
    form->addRow(QStringLiteral("回滚行数："), scrollback_lines);
    layout->addLayout(form);

    cursor_blink = new QCheckBox(QStringLiteral("光标闪烁"));
    cursor_blink->setObjectName("cursor_blink");
    cursor_blink->setChecked(settings.cursor_blink);
    confirm_paste = new QCheckBox(QStringLiteral("粘贴多行文本前询问"));
    confirm_paste->setObjectName("confirm_paste");
    confirm_paste->setChecked(settings.confirm_paste);
    log_time_stamps = new QCheckBox(QStringLiteral("记录会话时每行加上时间"));
    log_time_stamps->setObjectName("log_time_stamps");
    log_time_stamps->setChecked(settings.log_time_stamps);
    for (QCheckBox* box : {cursor_blink, confirm_paste, log_time_stamps}) layout->addWidget(box);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

ViewSettings TerminalSettingsDialog::settings() const {
    ViewSettings chosen = m_settings;
    const QString family = font_family->currentFont().family();
    // The built-in choice stays the built-in choice until another is picked
    // (the list may show it by another name, or its nearest match).
    if (!(m_settings.font_family.isEmpty() && family == m_shown_family))
        chosen.font_family = family;
    chosen.font_size = font_size->value();
    chosen.scrollback_lines = scrollback_lines->value();
    chosen.cursor_blink = cursor_blink->isChecked();
    chosen.confirm_paste = confirm_paste->isChecked();
    chosen.log_time_stamps = log_time_stamps->isChecked();
    return chosen;
}

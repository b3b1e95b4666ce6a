#pragma once

#include <QDialog>

#include "settings/view_settings.h"

class QCheckBox;
class QFontComboBox;
class QSpinBox;

// "终端设置": the terminal view's font and size, its scrollback, the
// cursor's blinking, the question before a paste of several lines, and time
// stamps in session logs. It edits a copy; the caller stores and applies it.
class TerminalSettingsDialog : public QDialog {
    Q_OBJECT

public:
    // `shown_family` is the family the view draws with now (the built-in
    // choice when the settings name none).
    TerminalSettingsDialog(const ViewSettings& settings, const QString& shown_family,
                           QWidget* parent = nullptr);

    ViewSettings settings() const;

    QFontComboBox* font_family = nullptr;
    QSpinBox* font_size = nullptr;
    QSpinBox* scrollback_lines = nullptr;
    QCheckBox* cursor_blink = nullptr;
    QCheckBox* confirm_paste = nullptr;
    QCheckBox* log_time_stamps = nullptr;

private:
    ViewSettings m_settings;
    // The family the list showed first.
    QString m_shown_family;
};

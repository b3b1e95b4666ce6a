#pragma once

#include <QTextEdit>

class QMenu;

// The command box: a rich-text edit whose content is always read as plain text,
// with a context menu of its own.
class CustomTextEdit : public QTextEdit {
    Q_OBJECT

public:
    explicit CustomTextEdit(QWidget* parent = nullptr);

    // The menu as it would open now (the caller owns it).
    QMenu* create_context_menu();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

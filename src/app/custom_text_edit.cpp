#include "app/custom_text_edit.h"

#include <QContextMenuEvent>
#include <QMenu>

CustomTextEdit::CustomTextEdit(QWidget* parent) : QTextEdit(parent) {}

QMenu* CustomTextEdit::create_context_menu() {
    auto* menu = new QMenu(this);
    const bool has_selection = textCursor().hasSelection();
    const auto add = [this, menu](const QString& text, const QKeySequence& shortcut, bool enabled,
                                  auto slot) {
        QAction* action = menu->addAction(text);
        action->setShortcut(shortcut);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, slot);
    };
    add(QStringLiteral("撤销"), QKeySequence(QStringLiteral("Ctrl+Z")),
        document()->isUndoAvailable(), &QTextEdit::undo);
    add(QStringLiteral("重做"), QKeySequence(QStringLiteral("Ctrl+Y")),
        document()->isRedoAvailable(), &QTextEdit::redo);
    menu->addSeparator();
    add(QStringLiteral("剪切"), QKeySequence(QStringLiteral("Ctrl+X")), has_selection,
        &QTextEdit::cut);
    add(QStringLiteral("复制"), QKeySequence(QStringLiteral("Ctrl+C")), has_selection,
        &QTextEdit::copy);
    add(QStringLiteral("粘贴"), QKeySequence(QStringLiteral("Ctrl+V")), true, &QTextEdit::paste);
    add(QStringLiteral("删除"), QKeySequence(), has_selection,
        [this] { textCursor().removeSelectedText(); });
    menu->addSeparator();
    add(QStringLiteral("全选"), QKeySequence(QStringLiteral("Ctrl+A")), true,
        &QTextEdit::selectAll);
    return menu;
}

void CustomTextEdit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = create_context_menu();
    menu->exec(event->globalPos());
    delete menu;
}

#include "app/custom_text_edit.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTextBlock>
#include <QTextLayout>

CustomTextEdit::CustomTextEdit(QWidget* parent) : QTextEdit(parent) {
    // The box is 45 px high with 10 px padding and a 1 px border: 23 px are left
    // for text. Qt's default document margin (4 px on each side) and one line of
    // 14 px text (about 21 px laid out) need 29, which cut the line and squeezed
    // a scroll bar beside it; with 1 px one line fits. The scroll bar comes only
    // once the input holds a second line.
    document()->setDocumentMargin(1);
    // Setting the margin is an edit of its own: nothing to take back yet.
    document()->clearUndoRedoStacks();
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::update, this, [this] {
        int lines = 0;
        for (QTextBlock block = document()->begin(); block.isValid() && lines < 2;
             block = block.next())
            lines += qMax(1, block.layout() ? block.layout()->lineCount() : 1);
        setVerticalScrollBarPolicy(lines > 1 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    });
}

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

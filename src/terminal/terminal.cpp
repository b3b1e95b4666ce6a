#include "terminal/terminal.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>

#include "terminal/ansi_html.h"

const QString Terminal::prompt = QStringLiteral("[root@localhost ~]# ");

namespace {
QString theme(const QString& background, const QString& text, const QString& selection_text) {
    return QStringLiteral(
               "QTextEdit { background-color: %1; color: %2;"
               " font-family: \"Consolas\", \"Menlo\", \"Monaco\", \"Courier New\", monospace;"
               " font-size: 13px; padding: 8px; border: none;"
               " selection-background-color: #264f78; selection-color: %3; line-height: 120%; }"
               " QScrollBar:vertical { width: 12px; }"
               " QScrollBar:horizontal { height: 12px; }")
        .arg(background, text, selection_text);
}
}  // namespace

Terminal::Terminal(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(false);
    setAcceptRichText(true);
    setUndoRedoEnabled(true);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    document()->setDefaultStyleSheet(QStringLiteral(
        "span { line-height: 120%; white-space: pre; }"
        " pre { line-height: 120%; white-space: pre; margin: 0; }"));
    apply_dark_theme();

    QTextCursor cursor = textCursor();
    set_line_height(cursor);
    setTextCursor(cursor);

    m_command_history.clear();
    m_history_index = 0;
    insertPlainText(prompt);
    m_last_block_cursor = plain_text_length();
}

int Terminal::plain_text_length() const { return document()->characterCount() - 1; }

void Terminal::set_line_height(QTextCursor& cursor) {
    QTextBlockFormat format = cursor.blockFormat();
    format.setLineHeight(120, QTextBlockFormat::ProportionalHeight);
    cursor.setBlockFormat(format);
}

void Terminal::set_output_limits(int max_line, int max_blocks, int max_chars) {
    m_max_line = max_line;
    m_max_blocks = max_blocks;
    m_max_chars = max_chars;
}

void Terminal::append(const QString& text) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // Laying out a paragraph costs its whole length on every insert, so output
    // without line breaks (a binary file, a progress bar) would slow the view to
    // a halt: a paragraph that reaches max_line continues on a new one.
    const QString output =
        break_long_lines(rebuild_table_output(text), cursor.block().length() - 1, m_max_line);
    // One undo step per piece of output, so Ctrl+Z takes back the latest one.
    cursor.beginEditBlock();
    cursor.insertText(output);
    cursor.endEditBlock();
    if (document()->blockCount() > m_max_blocks || plain_text_length() > m_max_chars)
        _trim_oldest_output();
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
    ensureCursorVisible();
}

void Terminal::_trim_oldest_output() {
    // A document that only grows ends up taller than the text layout can
    // handle and hangs the window: drop the oldest output, down to nine tenths
    // of the limits, so this happens seldom.
    const int blocks = document()->blockCount();
    int drop = qMax(1, blocks - m_max_blocks + m_max_blocks / 10);
    if (plain_text_length() > m_max_chars) {
        const int target = plain_text_length() - m_max_chars + m_max_chars / 10;
        drop = qMax(drop, document()->findBlock(qMin(target, plain_text_length())).blockNumber());
    }
    drop = qMin(drop, blocks - 1);
    QTextCursor trim(document());
    trim.movePosition(QTextCursor::Start);
    trim.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, drop);
    const int removed = trim.selectionEnd() - trim.selectionStart();
    document()->setUndoRedoEnabled(false);
    trim.removeSelectedText();
    document()->setUndoRedoEnabled(true);
    m_last_block_cursor = qMax(0, m_last_block_cursor - removed);
}

void Terminal::append_output(const QString& text) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const QStringList pieces = text.split('\n');
    cursor.beginEditBlock();
    for (int i = 0; i < pieces.size(); ++i) {
        set_line_height(cursor);
        const QString& piece = pieces.at(i);
        if (piece.contains(QLatin1String("\x1b[")))
            cursor.insertHtml(ansi_line_to_html(piece));
        else
            cursor.insertText(piece);
        if (i + 1 < pieces.size()) cursor.insertBlock();
    }
    if (text.endsWith('\n')) cursor.insertBlock();
    QString trimmed = text;
    while (!trimmed.isEmpty() && trimmed.back().isSpace()) trimmed.chop(1);
    if (!trimmed.endsWith(QLatin1String("[root@localhost ~]#"))) cursor.insertText(prompt);
    cursor.endEditBlock();
    m_last_block_cursor = plain_text_length();
    setTextCursor(cursor);
    ensureCursorVisible();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void Terminal::apply_light_theme() { setStyleSheet(theme("white", "#333333", "white")); }

void Terminal::apply_dark_theme() { setStyleSheet(theme("#1e1e1e", "#ffffff", "#ffffff")); }

void Terminal::keyPressEvent(QKeyEvent* event) {
    QTextCursor cursor = textCursor();
    if (cursor.position() < m_last_block_cursor) {
        cursor.movePosition(QTextCursor::End);
        setTextCursor(cursor);
    }

    switch (event->key()) {
        case Qt::Key_Return: {
            QTextCursor input(document());
            input.setPosition(qMin(m_last_block_cursor, plain_text_length()));
            input.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            const QString command = input.selectedText().replace(QChar::ParagraphSeparator, '\n').trimmed();
            if (!command.isEmpty()) {
                m_command_history.append(command);
                m_history_index = m_command_history.size();
                emit command_signal(command);
            }
            cursor = textCursor();
            cursor.insertBlock();
            cursor.insertText(prompt);
            setTextCursor(cursor);
            m_last_block_cursor = plain_text_length();
            event->accept();
            return;
        }
        case Qt::Key_Backspace:
            if (textCursor().position() <= m_last_block_cursor) {
                event->accept();
                return;
            }
            break;
        case Qt::Key_Up:
            if (!m_command_history.isEmpty() && m_history_index > 0) {
                --m_history_index;
                show_history_entry();
            }
            event->accept();
            return;
        case Qt::Key_Down:
            if (m_history_index < m_command_history.size()) {
                ++m_history_index;
                show_history_entry();
            }
            event->accept();
            return;
        default:
            break;
    }
    QTextEdit::keyPressEvent(event);
}

void Terminal::show_history_entry() {
    QTextCursor cursor(document());
    cursor.setPosition(qMin(m_last_block_cursor, plain_text_length()));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.insertText(m_history_index < m_command_history.size()
                          ? m_command_history.at(m_history_index)
                          : QString());
    setTextCursor(cursor);
}

void Terminal::insertFromMimeData(const QMimeData* source) {
    if (source && source->hasText()) textCursor().insertText(source->text());
}

QMenu* Terminal::create_context_menu() {
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("复制")), &QAction::triggered, this, &QTextEdit::copy);
    connect(menu->addAction(QStringLiteral("全选")), &QAction::triggered, this,
            &QTextEdit::selectAll);
    connect(menu->addAction(QStringLiteral("清空")), &QAction::triggered, this, &QTextEdit::clear);
    return menu;
}

void Terminal::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = create_context_menu();
    menu->exec(event->globalPos());
    delete menu;
}

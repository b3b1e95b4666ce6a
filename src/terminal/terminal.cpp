#include "terminal/terminal.h"

#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <utility>

#include "terminal/ansi_html.h"
#include "terminal/find_bar.h"
#include "terminal/save_output.h"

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
    m_rest.setSingleShot(true);
    m_rest.setTimerType(Qt::PreciseTimer);
    m_rest.setInterval(4);
    connect(&m_rest, &QTimer::timeout, this, &Terminal::_insert_queued_slice);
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
    // Server output reads left to right, as in a terminal: no paragraph's
    // direction is guessed from its text. (That guess, made again for every
    // paragraph whenever old output is dropped, was a third of the drop.)
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    document()->setDefaultTextOption(option);

    QTextCursor cursor = textCursor();
    set_line_height(cursor);
    setTextCursor(cursor);

    m_command_history.clear();
    m_history_index = 0;
    insertPlainText(prompt);
    m_last_block_cursor = plain_text_length();
    m_find_target = std::make_unique<TextEditFindTarget>(this);
    m_find_bar = new FindBar(this, m_find_target.get());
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

namespace {
// The paragraph breaks QTextCursor::insertText makes of text: "\r\n" is one,
// every other paragraph end is one each.
bool breaks_at(const QString& text, int i) {
    if (text.at(i) == QLatin1Char('\r')) return i + 1 == text.size() || text.at(i + 1) != '\n';
    return is_paragraph_end(text.at(i));
}

int paragraph_breaks(const QString& text) {
    int breaks = 0;
    for (int i = 0; i < text.size(); ++i)
        if (breaks_at(text, i)) ++breaks;
    return breaks;
}
}  // namespace

void Terminal::append(const QString& text) {
    flush_output();
    _insert_output({text});
}

void Terminal::queue_output(const QString& text) {
    if (text.isEmpty()) return;
    m_queued.append(text);
    m_queued_lines += text.count('\n');
    m_queued_chars += text.size();
    m_arrived = true;
    // What waits beyond the newest max_blocks lines or max_chars characters
    // would be dropped right after its insert: it goes now, unlaid.
    int dropped = 0;
    while (m_queued.size() > 1) {
        const QString& oldest = m_queued.first();
        const int lines = oldest.count('\n');
        if (m_queued_lines - lines < m_max_blocks && m_queued_chars - oldest.size() < m_max_chars)
            break;
        m_queued_lines -= lines;
        m_queued_chars -= oldest.size();
        dropped += oldest.size();
        m_queued.removeFirst();
    }
    if (dropped > 0) emit output_consumed(dropped);
    if (!m_flush_posted) {
        m_flush_posted = true;
        QMetaObject::invokeMethod(this, [this] { _insert_queued_slice(); }, Qt::QueuedConnection);
    }
}

void Terminal::flush_output() {
    if (m_queued.isEmpty()) return;
    QStringList pieces;
    for (const QString& piece : m_queued) pieces.append(m_filter ? m_filter(piece) : piece);
    const int taken = m_queued_chars;
    m_queued.clear();
    m_queued_lines = 0;
    m_queued_chars = 0;
    _insert_output(pieces);
    emit output_consumed(taken);
}

void Terminal::clear() {
    const int dropped = m_queued_chars;
    m_queued.clear();
    m_queued_lines = 0;
    m_queued_chars = 0;
    QTextEdit::clear();
    if (dropped > 0) emit output_consumed(dropped);
}

void Terminal::_insert_queued_slice() {
    m_flush_posted = false;
    // Output that came since the last turn: it is still streaming.
    const bool streaming = std::exchange(m_arrived, false);
    // A turn of the event loop inserts small batches until a few milliseconds
    // have gone, so the window stays responsive whatever one line costs to
    // lay out (that varies with the line and the machine); the rest waits
    // for the next turn. Each batch is one insert, so one undo step.
    constexpr qint64 turn_budget_ns = 4 * 1000 * 1000;
    constexpr int lines_per_insert = 100;
    constexpr int chars_per_insert = 8 * 1024;
    QElapsedTimer clock;
    clock.start();
    bool inserted = false;
    while (!m_queued.isEmpty() && clock.nsecsElapsed() < turn_budget_ns) {
        QStringList taken;
        QStringList batch;
        int lines = 0;
        int chars = 0;
        while (!m_queued.isEmpty() && lines < lines_per_insert && chars < chars_per_insert) {
            const QString piece = m_queued.takeFirst();
            lines += piece.count('\n');
            chars += piece.size();
            taken.append(piece);
            batch.append(m_filter ? m_filter(piece) : piece);
        }
        QString output = _prepared_output(batch);
        // Dropping the oldest output costs a layout pass over everything
        // left, so it gets a turn of its own: after this turn's inserts, or
        // as this turn's only work. The batch waits as it came (the filter
        // runs again when it goes in).
        const bool waits = !output.isEmpty() &&
                           (inserted ? _needs_room_for(output) : _make_room_for(&output, true));
        if (waits) {
            for (int i = taken.size() - 1; i >= 0; --i) m_queued.prepend(taken.at(i));
            break;
        }
        m_queued_lines -= lines;
        m_queued_chars -= chars;
        _insert_prepared(output);
        inserted = true;
        emit output_consumed(chars);
    }
    // While output streams in, what is left goes in after a rest as long as
    // a turn's budget: under a flood the view takes at most about half of the
    // window thread, so the window stays quick to answer and the system's
    // scheduler keeps treating it as interactive. Of what waits meanwhile,
    // only the newest lines the view would keep are laid out. Once the output
    // has stopped, the rest of it goes in turn after turn without a pause
    // (each turn still short, so input and painting come in between): the
    // last lines show as soon as they can.
    if (!m_queued.isEmpty() && !m_flush_posted) {
        m_flush_posted = true;
        if (streaming)
            m_rest.start();
        else
            QMetaObject::invokeMethod(this, [this] { _insert_queued_slice(); },
                                      Qt::QueuedConnection);
    }
}

QString Terminal::_prepared_output(const QStringList& pieces) const {
    // Each piece has its tables rebuilt on its own, as it came.
    QString output;
    for (const QString& piece : pieces) {
        const QString rebuilt = rebuild_table_output(piece);
        // A "\r" ending one piece and a "\n" starting the next are two
        // paragraph breaks, as two inserts would make them.
        if (output.endsWith('\r') && rebuilt.startsWith('\n')) output[output.size() - 1] = '\n';
        output += rebuilt;
    }
    // Laying out a paragraph costs its whole length on every insert, so output
    // without line breaks (a binary file) would slow the view to a halt: a
    // paragraph takes at most max_line characters, far more than any real line
    // holds, and the rest of that line is not shown. No line break is added, so
    // what is copied out of the view is what the server sent.
    return bound_long_lines(output, document()->lastBlock().length() - 1, m_max_line);
}

void Terminal::_insert_output(const QStringList& pieces) {
    _insert_prepared(_prepared_output(pieces));
}

void Terminal::_insert_prepared(QString output) {
    if (output.isEmpty()) return;
    // Room is made before the insert, so the insert stays on the undo stack.
    _make_room_for(&output, false);
    // One undo step per insert, so Ctrl+Z takes back the latest output.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    cursor.insertText(output);
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
}

bool Terminal::_needs_room_for(const QString& output) const {
    return document()->blockCount() + paragraph_breaks(output) > m_max_blocks ||
           plain_text_length() + output.size() > m_max_chars;
}

bool Terminal::_make_room_for(QString* output, bool keep_output) {
    // A document that only grows ends up taller than the text layout can
    // handle and hangs the window, so the oldest output goes once the limits
    // would be passed. Every removal at the top costs a layout pass over all
    // the paragraphs left and a little for each one removed, so it goes down
    // to two thirds of the limits at once: the passes stay rare and short.
    if (!_needs_room_for(*output)) return false;
    const int blocks = document()->blockCount();
    const int length = plain_text_length();
    const int blocks_after = blocks + paragraph_breaks(*output);
    const int length_after = length + output->size();
    const int keep_blocks = qMax(1, static_cast<int>(m_max_blocks * 2LL / 3));
    const int keep_chars = qMax(1, static_cast<int>(m_max_chars * 2LL / 3));

    // Whole paragraphs from the top: enough for both limits. The last
    // paragraph is the one the output continues, so it stays unless the
    // output alone fills the limits.
    int drop = qMax(0, blocks_after - keep_blocks);
    const int excess_chars = length_after - keep_chars;
    if (excess_chars > 0) {
        const QTextBlock block = document()->findBlock(qMin(excess_chars, length));
        drop = qMax(drop, block.blockNumber() + (block.position() < excess_chars ? 1 : 0));
    }
    int end = length;
    if (drop < blocks) {
        if (drop == 0) return false;
        end = document()->findBlockByNumber(drop).position();
    } else {
        if (keep_output) return false;
        // The output alone passes the limits: all that is shown goes, and of the
        // output only its newest lines that fit, from the start of a line.
        int start = 0;
        int earliest_break = -1;
        int breaks = 0;
        for (int i = output->size() - 1; i >= 0; --i) {
            if (output->size() - i > keep_chars) {
                start = earliest_break >= 0 ? earliest_break + 1 : i + 1;
                break;
            }
            if (breaks_at(*output, i)) {
                if (++breaks >= keep_blocks) {
                    start = i + 1;
                    break;
                }
                earliest_break = i;
            }
        }
        output->remove(0, start);
    }
    QTextCursor trim(document());
    trim.setPosition(0);
    trim.setPosition(end, QTextCursor::KeepAnchor);
    // Without the undo history: the steps in it refer to positions that are gone.
    document()->setUndoRedoEnabled(false);
    trim.removeSelectedText();
    document()->setUndoRedoEnabled(true);
    m_last_block_cursor = qMax(0, m_last_block_cursor - end);
    return true;
}

void Terminal::append_output(const QString& text) {
    flush_output();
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
    if (event->matches(QKeySequence::Find)) {
        open_find_bar();
        event->accept();
        return;
    }
    // Keys act on the view as the output has reached it.
    flush_output();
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
    flush_output();
    if (source && source->hasText()) textCursor().insertText(source->text());
}

QMenu* Terminal::create_context_menu() {
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("复制")), &QAction::triggered, this, &QTextEdit::copy);
    connect(menu->addAction(QStringLiteral("全选")), &QAction::triggered, this,
            &QTextEdit::selectAll);
    connect(menu->addAction(QStringLiteral("清空")), &QAction::triggered, this, &Terminal::clear);
    menu->addSeparator();
    QAction* find = menu->addAction(QStringLiteral("查找..."));
    find->setShortcut(QKeySequence::Find);
    connect(find, &QAction::triggered, this, &Terminal::open_find_bar);
    connect(menu->addAction(QStringLiteral("保存输出...")), &QAction::triggered, this,
            &Terminal::save_output);
    if (!m_session_actions.isEmpty()) {
        menu->addSeparator();
        menu->addActions(m_session_actions);
    }
    return menu;
}

Terminal::~Terminal() = default;

void Terminal::open_find_bar() {
    flush_output();
    m_find_bar->open();
}

void Terminal::save_output() {
    flush_output();
    save_output_to_file(this, toPlainText());
}

void Terminal::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = create_context_menu();
    menu->exec(event->globalPos());
    delete menu;
}

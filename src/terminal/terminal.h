#pragma once

#include <QList>
#include <QStringList>
#include <QTextEdit>
#include <QTimer>

#include <functional>
#include <memory>

class FindBar;
class QAction;
class QMenu;
class TextEditFindTarget;

// The text view that shows session output. It imitates a shell prompt and
// keeps a local input history; it is not a terminal emulator.
class Terminal : public QTextEdit {
    Q_OBJECT

public:
    static const QString prompt;

    explicit Terminal(QWidget* parent = nullptr);
    ~Terminal() override;

    // Session output as plain text at the end: no paragraph, no prompt.
    void append(const QString& text);
    // The same, for output that streams in: shown at the next turn of the
    // event loop, where what came meanwhile goes in as a few inserts of at
    // most a hundred lines each (one undo step each). A turn inserts for a few
    // milliseconds and leaves the rest for another turn a few milliseconds
    // later; dropping the oldest output takes a turn of its own, and of what
    // waits only the newest lines the view would keep are kept. append(),
    // append_output(), keys and paste take in what waits first. Each queued
    // piece shown or dropped leaves as output_consumed.
    void queue_output(const QString& text);
    void flush_output();
    // Queued output not shown yet, in UTF-16 units.
    int queued_chars() const { return m_queued_chars; }
    // What each queued piece goes through when its turn to be shown comes
    // (the window's output filter), so taking a piece in costs nothing.
    void set_output_filter(std::function<QString(const QString&)> filter) {
        m_filter = std::move(filter);
    }
    // Empties the view and drops what waits (hides QTextEdit::clear).
    void clear();

    // Bounds that keep the view responsive under endless output: no paragraph
    // grows past max_line (the rest of a longer line is not shown), and
    // before output would take the document past max_blocks paragraphs or
    // max_chars characters, the oldest output is dropped down to two thirds
    // of the limits (the undo history before that output goes with it; the
    // output itself can still be taken back).
    void set_output_limits(int max_line, int max_blocks, int max_chars);
    // Output with colour handling, followed by a fresh prompt.
    void append_output(const QString& text);

    void apply_light_theme();
    void apply_dark_theme();

    // The view's menu (the caller owns it): "复制", "全选", "清空", then after a
    // separator "查找..." and "保存输出...", then after another the session's
    // actions, when there are any.
    QMenu* create_context_menu();
    // The window's actions on the session ("记录会话..."); the window owns them.
    void set_session_actions(const QList<QAction*>& actions) { m_session_actions = actions; }
    // The find bar over the view (Ctrl+F).
    FindBar* find_bar() const { return m_find_bar; }
    void open_find_bar();
    // Asks for a file (the file dialog) and writes everything the view holds
    // to it as UTF-8 text, readable by the owner only. A failure shows a box.
    void save_output();

    int last_block_cursor() const { return m_last_block_cursor; }
    const QStringList& command_history() const { return m_command_history; }
    int history_index() const { return m_history_index; }

signals:
    void command_signal(const QString& text);
    // Queued output has been shown or dropped: its length as queued.
    void output_consumed(qint64 units);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    int plain_text_length() const;
    void set_line_height(QTextCursor& cursor);
    void show_history_entry();

    // The pieces' output as it goes in: tables rebuilt, long lines bounded.
    QString _prepared_output(const QStringList& pieces) const;
    void _insert_output(const QStringList& pieces);
    void _insert_prepared(QString output);
    void _insert_queued_slice();
    // Drops the oldest output so that output fits (see set_output_limits);
    // true if it dropped any. keep_output: only when output alone fits, and
    // output is left as it is.
    bool _make_room_for(QString* output, bool keep_output);
    bool _needs_room_for(const QString& output) const;

    int m_last_block_cursor = 0;
    // Far longer than any line a terminal shows. Laying out one paragraph costs
    // more than its length: 32 Ki characters took 127 ms on a busy machine,
    // 64 Ki 414 ms and 1 Mi over half a minute, so this bound keeps a turn of
    // the event loop short.
    int m_max_line = 32 * 1024;
    // The newest 6,666 to 10,000 lines stay (the one being written included).
    // Dropping the oldest output lays out every line left once, so what stays
    // bounds how long that turn takes: about 4 ms here, where keeping 50,000
    // took 70 ms. Under a flood that turn shares two cores with the server's
    // side (on loopback) and the session thread: keeping 10,000 or more made
    // the window wait 50-100 ms now and then.
    int m_max_blocks = 10000;
    int m_max_chars = 8000000;
    QStringList m_queued;
    std::function<QString(const QString&)> m_filter;
    int m_queued_lines = 0;
    int m_queued_chars = 0;
    // A turn is due: posted, or after m_rest (the pause between two turns).
    bool m_flush_posted = false;
    // Output was queued since the last turn began (it is still streaming).
    bool m_arrived = false;
    QTimer m_rest;
    QStringList m_command_history;
    int m_history_index = 0;
    std::unique_ptr<TextEditFindTarget> m_find_target;
    FindBar* m_find_bar = nullptr;
    QList<QAction*> m_session_actions;
};

#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QPoint>
#include <QTimer>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "terminal/find_bar.h"
#include "terminal/terminal_emulator.h"

class QAction;
class QMenu;

// The terminal view: a grid of cells drawn from the emulator, for a shell
// that runs full-screen programs. Session output goes in through feed(); what
// the user types, pastes or clicks, and the emulator's answers to the
// server's queries (marked as answers), come out as send_signal. The view's
// size in cells leaves as size_changed, a moment after the last change (so a
// window being dragged larger sends one window-change, not hundreds).
//
// Output is parsed in slices of a few milliseconds at a time, so a flood
// never holds the window (a resize included: what waits is parsed afterwards,
// at the new size); each piece parsed (or dropped by reset()) leaves as
// output_consumed, so the session can hold the server back while the view is
// behind. The grid is repainted at most about sixty times a second, and only
// the rows that changed. Nothing runs while nothing changes (the cursor
// blinks only when the user asks for it).
//
// Lines are addressed as one list: the scrollback first (oldest at 0), then
// the screen's rows. The scroll bar runs over it; at the bottom the view
// follows the output.
class TerminalView : public QAbstractScrollArea, public FindTarget {
    Q_OBJECT

public:
    explicit TerminalView(QWidget* parent = nullptr);
    ~TerminalView() override;

    // Session output (decoded).
    void feed(const QString& text);
    // A line of the program's own among the output, in its turn: it ends
    // whatever sequence the server left unfinished, starts from the default
    // colours, and shows its text as it is (controls as escapes). A line
    // break in it starts a new line.
    void show_notice(const QString& text);
    // What printed text goes through before it is shown (the window's
    // masking); escape sequences never do.
    void set_text_mask(std::shared_ptr<const TerminalTextMask> mask);
    // Parses everything waiting now and repaints (tests, and before find or
    // save).
    void flush();
    // Output fed and not parsed yet, in UTF-16 units as fed.
    qint64 pending_units() const { return m_pending_units; }
    // Empties the view for a new session.
    void reset();

    TerminalEmulator* emulator() const { return m_emulator.get(); }

    // The font; its size is the one zoom_reset() returns to. The cell count
    // follows, and the server hears of it.
    void set_terminal_font(const QFont& font);
    // Ctrl+Shift+= / Ctrl+Shift+- / Ctrl+Shift+0 and Ctrl+wheel.
    void zoom_in();
    void zoom_out();
    void zoom_reset();
    // The font cells are drawn in: the view's own, whatever style sheets
    // say of the widget's.
    QFont terminal_font() const { return m_chosen_font; }
    int font_point_size() const { return m_chosen_font.pointSize(); }
    // Lines kept above the screen.
    void set_scrollback_lines(int lines);
    void clear_scrollback();
    void set_cursor_blink(bool on);
    // Ask before pasting text with line breaks into a program that has not
    // turned on bracketed paste.
    void set_confirm_paste(bool on);
    // Sends text as pasted (data only), asking first where that is set.
    void paste_text(const QString& text);
    // The text the input method is composing, drawn at the cursor.
    QString preedit_text() const { return m_preedit; }
    // The address of the link under the pointer, or empty.
    QString hovered_link() const { return m_hover.address; }
    // Bell flashes shown (at most one a second).
    int bell_flashes() const { return m_bell_flashes; }
    int columns() const { return m_emulator->cols(); }
    int screen_rows() const { return m_emulator->rows(); }
    QSize cell_size() const { return QSize(m_cell_width, m_cell_height); }

    int line_count() const;
    TerminalLine line(int index) const;
    // Everything the view holds as text, lines joined by "\n", without the
    // blank rows under the last one written.
    QString all_text() const;
    // The visible lines as text and the cursor's place in it (character
    // offset), as a screen reader reads them.
    QString visible_text() const;
    int visible_cursor_offset() const;
    // The first line shown.
    int top_line() const;

    QString selected_text() const;
    void select_all();
    void copy();
    void paste_clipboard();
    // The view's menu (the caller owns it): "复制", "粘贴", then after a
    // separator "查找...", "保存输出..." and "清除回滚", then after another
    // the session's actions, when there are any.
    QMenu* create_context_menu();
    // The window's actions on the session ("记录会话..."); the window owns them.
    void set_session_actions(const QList<QAction*>& actions) { m_session_actions = actions; }
    FindBar* find_bar() const { return m_find_bar; }
    void open_find_bar();
    // Asks for a file and writes everything the view holds to it as UTF-8
    // text, readable by the owner only. A failure shows a box.
    void save_output();

    // FindTarget
    QString find_selection() const override;
    int highlight_matches(const QString& text, bool case_sensitive, int limit) override;
    bool find_match(const QString& text, bool case_sensitive, bool backward, bool restart) override;
    void clear_highlights() override;

signals:
    // answers: the emulator's answers to the server's queries, which the
    // session may drop when the server does not read; anything else is what
    // the user typed, pasted or clicked.
    void send_signal(const QByteArray& bytes, bool answers);
    void size_changed(int cols, int rows);
    // A piece of output has been parsed or dropped: its length as fed.
    void output_consumed(qint64 units);
    // The user opened a link (Ctrl+click; addresses other than plain web
    // ones only after a question): what the browser is to get.
    void link_activated(const QUrl& target);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* event) override;

private:
    // A place in the list of lines, counted from the first line ever
    // pushed, so it stays put while old lines are dropped.
    struct Place {
        qint64 line = 0;
        int column = 0;
        bool operator<(const Place& other) const {
            return line < other.line || (line == other.line && column < other.column);
        }
        bool operator==(const Place& other) const {
            return line == other.line && column == other.column;
        }
    };
    struct Match {
        qint64 line = 0;
        int start = 0;  // text positions
        int length = 0;
    };
    // How a selection grows while the pointer moves: by characters, by
    // words (after a double click), by whole lines (after a triple click);
    // or a block of columns (Alt+drag).
    enum class SelectionUnit { Characters, Words, Lines, Block };
    struct Link {
        Place start;
        Place end;
        QString address;
    };

    // Whether a key event comes up from a widget inside the view.
    bool _from_child(QEvent* event) const;
    void _update_metrics();
    void _fit_to_viewport();
    void _parse_some();
    // Parses up to max bytes of what waits; false when nothing does.
    bool _parse_slice(int max);
    bool _has_pending() const;
    void _schedule_frame();
    void _frame();
    void _send_output(bool answers = false);
    void _scroll_to_line(int index);
    void _scroll_to_bottom();
    qint64 _first_line() const;
    int _index_of(qint64 line) const { return static_cast<int>(line - _first_line()); }
    Place _place_at(const QPoint& point) const;
    bool _wants_mouse(const QMouseEvent* event) const;
    void _mouse_to_application(const QPoint& point, int button, bool pressed,
                               Qt::KeyboardModifiers modifiers);
    QString _text_between(const Place& from, const Place& to) const;
    QString _block_text(const Place& from, const Place& to) const;
    // The logical line (soft wraps joined) around a line: its first line's
    // number and its text.
    qint64 _logical_start(qint64 line) const;
    QString _logical_text(qint64 start, int* position_of_line = nullptr,
                          qint64 line = -1) const;
    // The word around a place (letters, digits and -_./~:@%+); false off one.
    bool _word_at(const Place& at, Place* start, Place* end) const;
    void _line_at(const Place& at, Place* start, Place* end) const;
    void _extend_selection(const Place& to);
    // The selection goes to the primary selection only (never the
    // clipboard), and its text on the screen is remembered so that it goes
    // when those cells change.
    void _selection_made();
    void _remember_selected_rows();
    // A find's selected match goes with its highlight.
    void _drop_found_selection();
    void _check_selection();
    void _drop_selection();
    void _edge_scroll();
    bool _zoom_key(int key, Qt::KeyboardModifiers modifiers);
    void _set_point_size(int size);
    Link _link_at(const Place& at) const;
    void _hover(const QPoint& point, Qt::KeyboardModifiers modifiers);
    void _activate_link(const Link& link);
    // A link's address as the tool tip and the question show it.
    QString _shown_link(const QString& address) const;
    void _update_blink();
    void _bell();
    void _paint_line(QPainter& painter, const TerminalLine& line, int y, qint64 absolute);
    QColor _colour(quint32 packed, bool foreground) const;
    // Tells the emulator the colours drawn with, for the server's queries.
    void _hand_colours();
    bool _search(const QString& text, Qt::CaseSensitivity cs, bool backward, qint64 line,
                 int position, Match* found) const;
    // A line's text and the text of the rows it wrapped into; `own_length`
    // is the line's own part.
    QString _searched_text(int index, int* own_length) const;
    // The place `position` characters into a line, counted on into the rows
    // it wrapped into.
    Place _place_after(qint64 line_number, int position) const;

    std::unique_ptr<TerminalEmulator> m_emulator;
    // Output not parsed yet, each piece as it came (filtered only when its
    // turn comes, so taking a piece in costs nothing), with the program's
    // notices among it in their order; the piece being parsed,
    // filtered and encoded, up to m_parsing_offset.
    struct Pending {
        QString text;
        bool notice = false;  // the program's own (show_notice())
    };
    std::deque<Pending> m_pending;
    QByteArray m_parsing;
    int m_parsing_offset = 0;
    int m_parsing_units = 0;  // the length of the piece being parsed, as fed
    qint64 m_pending_units = 0;
    std::shared_ptr<const TerminalTextMask> m_mask;
    // Shows text the emulator holds back (a possible address) when no more
    // output follows it.
    QTimer m_held_timer;
    bool m_parse_posted = false;
    QTimer m_frame_timer;
    QTimer m_resize_timer;
    QElapsedTimer m_since_frame;
    int m_sent_cols = 0;
    int m_sent_rows = 0;

    QFont m_chosen_font;
    QFont m_font;
    QFont m_bold_font;
    int m_cell_width = 8;
    int m_cell_height = 16;
    int m_ascent = 12;
    bool m_whole_runs = true;
    QColor m_default_fg{0xab, 0xb2, 0xbf};
    QColor m_default_bg{0x28, 0x2c, 0x34};

    bool m_follow = true;  // the view sits at the bottom and follows output
    quint64 m_painted_pushed = 0;
    int m_painted_scrollback = 0;
    bool m_updating_scroll_bar = false;

    bool m_selecting = false;
    bool m_has_selection = false;
    Place m_anchor;
    Place m_head;
    SelectionUnit m_unit = SelectionUnit::Characters;
    // The word or line first picked, which a drag extends from.
    Place m_unit_start;
    Place m_unit_end;
    // Selected lines on the screen and their text when selected.
    QHash<qint64, QString> m_selected_rows;
    QElapsedTimer m_double_click;
    QPoint m_double_click_at;
    // While a drag is past the top or the bottom edge, the view scrolls.
    QTimer m_edge_timer;
    QPoint m_drag_point;
    Link m_hover;

    int m_base_point_size = 11;
    int m_scrollback_lines = 10000;  // as the emulator starts with
    bool m_confirm_paste = true;
    bool m_blink = false;
    bool m_blink_hidden = false;
    QTimer m_blink_timer;
    QElapsedTimer m_last_bell;
    bool m_flashing = false;
    int m_bell_flashes = 0;
    QTimer m_flash_timer;
    QString m_preedit;
    int m_preedit_cursor = 0;
    QVector<Match> m_matches;
    Match m_current;
    bool m_has_current = false;

    FindBar* m_find_bar = nullptr;
    QList<QAction*> m_session_actions;
};

#pragma once

#include <QByteArray>
#include <QHash>
#include <QPoint>
#include <QRgb>
#include <QString>
#include <QVector>
#include <Qt>
#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "terminal/scrollback.h"
#include "terminal/terminal_line.h"
#include "terminal/terminal_parser.h"

// Masks text the server prints (addresses that are not to be shown). The
// terminal asks may_mask() of each piece of input first, as the common case
// must cost almost nothing, and gives mask() printed text only, never the
// inside of an escape sequence.
class TerminalTextMask {
public:
    virtual ~TerminalTextMask() = default;
    // False when no text in `bytes` (UTF-8, with escapes) can be masked.
    virtual bool may_mask(const QByteArray& bytes) const = 0;
    virtual QString mask(const QString& text) const = 0;
};

// The terminal core: bytes from the server go in; the screen's cells, the
// cursor and the lines scrolled off the top come out; keys, text and mouse
// events are encoded for the server; the answers to the server's queries
// (device attributes, cursor position) and the encoded keys wait in
// take_output() to be written back. No widgets and no I/O, so it is tested
// by feeding bytes.
//
// TerminalParser turns bytes into actions; this class applies them as xterm
// does. Scrolling the whole screen costs a row swap, not a copy, and cells
// are 16 bytes. Input is UTF-8; a byte that is not valid UTF-8 shows as
// U+FFFD. Widths are the C library's wcwidth() in a UTF-8 locale, as the
// server's programs count them; a wide character takes two cells and
// appears once in the text. Lines that scroll off the top of the main screen
// are kept as TerminalLine, the newest `scrollback_limit` of them; the
// alternate screen (full-screen programs) leaves nothing behind. A change of
// width rewraps the main screen; the scrollback keeps whole lines and is
// cut into rows at the current width when it is looked at (see Scrollback).
class TerminalEmulator : private TerminalParser::Handler {
public:
    // A screen cell. ch 0 is blank; kWideTail is the right half of a wide
    // character.
    struct Cell {
        static constexpr char32_t kWideTail = 0xFFFFFFFF;
        char32_t ch = 0;
        TerminalAttributes attributes;
    };
    enum MouseMode { MouseNone, MouseClick, MouseDrag, MouseMove };
    enum CursorShape { CursorBlock, CursorUnderline, CursorBar };

    TerminalEmulator(int rows, int cols, int scrollback_limit = 10000);
    ~TerminalEmulator() override;
    Q_DISABLE_COPY(TerminalEmulator)

    void feed(const QByteArray& bytes);
    // What goes to the server since the last call: replies to queries and
    // encoded input.
    QByteArray take_output();
    QByteArray take_replies() { return take_output(); }

    // Printed text goes through `mask` before it reaches the screen. Text at
    // the end of an input that may be the start of an address is held until
    // more comes or show_held_text() is called.
    void set_text_mask(std::shared_ptr<const TerminalTextMask> mask);
    bool holds_text() const { return !m_held.isEmpty(); }
    void show_held_text();

    // A new width rewraps the main screen and the scrollback; a screen made
    // shorter drops the rows below the cursor first, then pushes the top ones
    // to the scrollback; a taller one takes lines back from it.
    void resize(int rows, int cols);
    int rows() const { return m_rows; }
    int cols() const { return m_cols; }

    // A visible row's text without trailing blanks; the screen's rows joined
    // by "\n".
    QString line_text(int row) const;
    QString screen_text() const;
    const Cell& cell(int row, int col) const { return _screen()[row].cells[col]; }
    // A visible row as text and runs.
    TerminalLine screen_line(int row) const;
    // The cursor's cell: x the column, y the row.
    QPoint cursor() const { return m_cursor; }
    bool cursor_visible() const { return m_modes.cursor_visible; }
    CursorShape cursor_shape() const { return m_cursor_shape; }
    bool cursor_blinks() const { return m_cursor_blink; }
    bool alternate_screen() const { return m_alternate; }
    // Whole-screen reverse video (DECSCNM).
    bool reverse_video() const { return m_modes.reverse; }
    MouseMode mouse_mode() const { return m_mouse; }
    bool bracketed_paste() const { return m_modes.bracketed_paste; }
    bool reports_focus() const { return m_modes.focus; }
    // The colours the view draws with: the 256 of the palette, the default
    // text and background, the cursor. The server's colour queries (OSC 4,
    // 10, 11, 12) are answered with them, as xterm answers; none before they
    // are given.
    void set_colours(const QVector<QRgb>& palette, QRgb foreground, QRgb background, QRgb cursor);

    // The window title the server last set (shown nowhere, kept harmless).
    QString title() const { return m_title; }
    // The address of a link (OSC 8) by the number its cells carry; empty for
    // none or one no longer known.
    QString link_uri(quint16 link) const;
    // BEL arrived since the last call.
    bool take_bell() { return std::exchange(m_bell, false); }

    // Rows above the screen at the current width.
    int scrollback_size() const { return m_scrollback.rows(); }
    int scrollback_limit() const { return m_scrollback_limit; }
    // A smaller limit drops the oldest lines over it.
    void set_scrollback_limit(int limit);
    // Forgets the lines above the screen (as ESC [ 3 J).
    void clear_scrollback();
    // 0 is the oldest row kept.
    QString scrollback_line(int index) const { return m_scrollback.row(index).text; }
    TerminalLine scrollback(int index) const { return m_scrollback.row(index); }
    // The storage the scrollback takes, about, and its bound: the oldest
    // lines go first when either limit is reached.
    qint64 scrollback_bytes() const { return m_scrollback.bytes(); }
    void set_scrollback_byte_limit(qint64 bytes) { m_scrollback.set_byte_limit(bytes); }
    // Lines pushed to the scrollback since the start (dropped ones included).
    quint64 lines_pushed() const { return m_pushed; }

    // Rows changed since the last call (screen rows, top first); everything
    // after a resize or a switch of screens.
    std::vector<bool> take_damage();
    bool damaged() const { return m_any_damage; }

    // Input from the user, encoded as the application asked (cursor keys mode,
    // keypad mode, bracketed paste). A keypad key comes with
    // Qt::KeypadModifier; num_lock is the keyboard's NumLock. False if the key
    // means nothing here.
    bool key_press(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                   bool num_lock = true);
    void send_text(const QString& text);
    // Text pasted: data only (every control but tab and line breaks goes),
    // wrapped in ESC[200~ ... ESC[201~ when the application turned
    // bracketed paste on.
    void paste(const QString& text);
    // A mouse event for an application that asked for the mouse. button: 1
    // left, 2 middle, 3 right, 4/5 the wheel; 0 for a move.
    void mouse(int row, int col, int button, bool pressed, Qt::KeyboardModifiers modifiers);
    // The view gained or lost the focus (reported when asked for).
    void focus_changed(bool focused);
    // Before the program writes a line of its own among the server's output:
    // text held for the mask is shown, a sequence in progress is dropped, and
    // the pen, the character sets and insert mode are back to their defaults,
    // so the program's text shows as it is written.
    void end_server_sequence();

private:
    struct Row {
        std::vector<Cell> cells;
        // Combining marks after a cell's first character, by column.
        std::map<int, QString> marks;
        // Every cell from here on is a blank of the default look.
        int used = 0;
        // The text goes on in the next row (a soft wrap).
        bool wrapped = false;
    };

    // The rows of one screen as a ring: a scroll of the whole screen moves
    // where it starts, not the rows.
    struct Screen {
        std::vector<Row> rows;
        int first = 0;
        Row& operator[](int r) { return rows[_index(r)]; }
        const Row& operator[](int r) const { return rows[_index(r)]; }
        // Row r's place in the ring, without a division in the usual case.
        std::size_t _index(int r) const {
            const std::size_t n = rows.size();
            std::size_t i = static_cast<std::size_t>(first) + static_cast<std::size_t>(r);
            if (i >= n) i -= n;
            if (Q_UNLIKELY(i >= n)) i %= n;
            return i;
        }
        int size() const { return static_cast<int>(rows.size()); }
        // Row 0 first in memory again.
        void normalize() {
            std::rotate(rows.begin(), rows.begin() + first, rows.end());
            first = 0;
        }
    };

    struct Modes {
        bool autowrap = true;
        bool insert = false;
        bool origin = false;
        bool newline = false;
        bool app_cursor = false;
        bool app_keypad = false;
        bool bracketed_paste = false;
        bool cursor_visible = true;
        bool reverse = false;
        bool focus = false;
        bool sgr_mouse = false;
    };

    // What DECSC keeps.
    struct SavedCursor {
        QPoint position;
        TerminalAttributes pen;
        bool pending_wrap = false;
        bool origin = false;
        bool g0_graphics = false;
        bool g1_graphics = false;
        bool shifted = false;
    };

    // TerminalParser::Handler
    void print_ascii(const char* text, int length) override;
    void print(char32_t ch) override;
    void print_run(const char32_t* chars, int length) override;
    void execute(int control) override;
    void esc_dispatch(char intermediate, char final) override;
    void csi_dispatch(const TerminalParser::Csi& csi) override;
    void osc_dispatch(const QByteArray& text, bool by_bel) override;
    void _answer_colour_queries(int command, const QByteArray& parameters, bool by_bel);

    void _place_ascii(const char* text, int length);
    void _place(char32_t ch);
    // Of chars, the wide characters at the start that fit on the cursor's
    // row, placed at once in the plain case (no insert mode, no wrap
    // pending); how many.
    int _place_wide(const char32_t* chars, int length);
    // Places what printing has gathered for the masking, if anything.
    void _flush_print() {
        if (!m_print_buffer.isEmpty()) _flush_print_now();
    }
    void _flush_print_now();
    void _write_cells(const char* text, int length);
    // The cursor after text written up to column end (exclusive) of its row:
    // there, or on the last column with a wrap pending.
    void _move_past(int end) {
        if (end >= m_cols) {
            m_cursor.setX(m_cols - 1);
            m_pending_wrap = m_modes.autowrap;
        } else {
            m_cursor.setX(end);
        }
    }
    void _wrap_line();
    void _set_mode(const TerminalParser::Csi& csi, bool on);
    void _set_private_mode(int mode, bool on);
    void _sgr(const TerminalParser::Csi& csi);
    void _switch_screen(bool alternate, bool clear_alternate);
    void _start_link(const QByteArray& parameters_and_uri);
    void _save_cursor();
    void _restore_cursor();
    void _full_reset();
    void _soft_reset();

    void _move_to(int col, int row);
    void _move_to_origin(int col, int row);
    void _index();
    void _reverse_index();
    void _line_feed();
    // Lines leaving the top of the main screen go to the scrollback unless
    // `keep` is false (deleted lines).
    void _scroll_up(int top, int bottom, int count, bool keep = true);
    void _scroll_down(int top, int bottom, int count);
    void _insert_lines(int count);
    void _delete_lines(int count);
    void _insert_cells(int count);
    void _delete_cells(int count);
    void _erase_display(int how);
    void _erase_line(int how);
    void _tab(int count);
    void _back_tab(int count);
    void _reset_tab_stops();

    void _resize_main(int rows, QPoint& cursor);
    void _resize_simple(Screen& screen, int rows, int cols, bool current);
    void _reflow(int cols, QPoint& cursor, bool& pending);

    Screen& _screen() { return m_alternate ? m_alt_rows : m_rows_main; }
    const Screen& _screen() const { return m_alternate ? m_alt_rows : m_rows_main; }
    void _clear_row(Row& row, int from, int to);
    void _fix_wide(Row& row, int col);
    // Blanks a wide character whose right half is at `col`.
    void _split_wide(Row& row, int col);
    void _damage(int row);
    void _damage_all();
    void _push_line(const Row& row);
    TerminalLine _pack(const Row& row) const;
    void _pack_into(const Row& row, TerminalLine& line) const;
    Row _unpack(const TerminalLine& line) const;
    Cell _blank() const;
    void _reply(const QByteArray& bytes) { m_output.append(bytes); }

    static constexpr int kMaxLinks = 4096;
    static constexpr int kMaxLinkLength = 2048;

    TerminalParser m_parser;
    int m_rows;
    int m_cols;
    int m_scrollback_limit;
    Screen m_rows_main;
    Screen m_alt_rows;
    Scrollback m_scrollback;
    // Scratch for packing a row's runs, kept to save an allocation a line.
    mutable std::vector<TerminalRun> m_pack_runs;
    quint64 m_pushed = 0;
    std::vector<bool> m_damage;
    bool m_any_damage = true;
    bool m_all_damaged = true;

    TerminalAttributes m_pen;
    QPoint m_cursor;
    // The last column was written: the next character wraps first.
    bool m_pending_wrap = false;
    int m_top = 0;
    int m_bottom = 0;
    Modes m_modes;
    std::vector<bool> m_tab_stops;
    bool m_g0_graphics = false;
    bool m_g1_graphics = false;
    bool m_shifted = false;  // SO: G1 in use
    SavedCursor m_saved_main;
    SavedCursor m_saved_alternate;
    bool m_alternate = false;
    MouseMode m_mouse = MouseNone;
    int m_mouse_button = 0;  // held, for drag reports
    CursorShape m_cursor_shape = CursorBlock;
    bool m_cursor_blink = false;
    char32_t m_last_printed = 0;
    QString m_title;
    // set_colours(): the palette, then foreground, background and cursor.
    QVector<QRgb> m_colours;
    QByteArray m_output;
    bool m_bell = false;
    // Link addresses; a cell's link number is its index + 1.
    QVector<QString> m_links;
    QHash<QString, quint16> m_link_numbers;

    std::shared_ptr<const TerminalTextMask> m_mask;
    bool m_masking = false;
    // Printed text waiting for the mask, up to the next action that is not
    // printing.
    QString m_print_buffer;
    // Input held back: its last word, which may be the start of an address.
    QByteArray m_held;
};

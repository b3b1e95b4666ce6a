#pragma once

#include <QByteArray>
#include <QPoint>
#include <QString>
#include <QVector>
#include <Qt>
#include <algorithm>
#include <deque>
#include <map>
#include <vector>

struct VTerm;
struct VTermState;

// How a cell looks. Colours are packed: 0 is the default colour, kIndexed |
// n one of the 256 palette colours, kRgb | 0xRRGGBB a 24-bit colour.
struct TerminalAttributes {
    enum Flag : quint16 {
        Bold = 1,
        Underline = 2,
        Italic = 4,
        Blink = 8,
        Inverse = 16,
        Strike = 32,
    };
    static constexpr quint32 kIndexed = 0x01000000;
    static constexpr quint32 kRgb = 0x02000000;

    quint32 foreground = 0;
    quint32 background = 0;
    quint16 flags = 0;

    bool operator==(const TerminalAttributes& other) const {
        return foreground == other.foreground && background == other.background &&
               flags == other.flags;
    }
    bool operator!=(const TerminalAttributes& other) const { return !(*this == other); }
};

// Cells of one look in a row, with their text. A narrow run has one UTF-16
// unit per cell; a wide run one per two cells (East Asian characters); a
// cluster run is a single character (a cell with combining marks, or one
// outside the Basic Multilingual Plane) covering `cells` cells.
struct TerminalRun {
    enum Kind : quint8 { Narrow, Wide, Cluster };
    quint16 column = 0;
    quint16 cells = 0;
    int text_start = 0;
    int text_length = 0;
    Kind kind = Narrow;
    TerminalAttributes attributes;
};

// A row as stored in the scrollback and handed to the painter: its text
// without trailing blanks, and the runs that cover it from column 0. This is
// all a line costs in the scrollback: a few bytes per character and one run
// per change of look.
struct TerminalLine {
    QString text;
    QVector<TerminalRun> runs;

    // The cell count the runs cover.
    int cells() const { return runs.isEmpty() ? 0 : runs.last().column + runs.last().cells; }
    // The column of a text position (the end of the line for the text's length).
    int column_of(int position) const;
    // The text position of a column: a column inside a wide character or a
    // cluster gives that character's start.
    int position_of(int column) const;
};

// The one place the terminal emulation core (libvterm) is used: bytes from the
// server go in; the screen's cells, the cursor and the lines scrolled off the
// top come out; keys, text and mouse events are encoded for the server; the
// core's answers to the server's queries (device attributes, cursor
// position) and the encoded keys wait in take_output() to be written back.
// No widgets and no I/O, so it is tested by feeding bytes.
//
// The core parses and keeps the terminal's state (modes, pen, cursor); the
// screen is ours, so scrolling costs a row swap, not a copy of the screen,
// and cells are 16 bytes. Input is UTF-8; a byte that is not valid UTF-8
// shows as U+FFFD. A wide (East Asian) character takes two cells and appears
// once in the text. Lines that scroll off the top of the main screen are kept
// as TerminalLine, the newest `scrollback_limit` of them; the alternate screen
// (full-screen programs) leaves nothing behind.
class TerminalEmulator {
public:
    // A screen cell. ch 0 is blank; kWideTail is the right half of a wide
    // character.
    struct Cell {
        static constexpr char32_t kWideTail = 0xFFFFFFFF;
        char32_t ch = 0;
        TerminalAttributes attributes;
    };
    enum MouseMode { MouseNone, MouseClick, MouseDrag, MouseMove };

    TerminalEmulator(int rows, int cols, int scrollback_limit = 10000);
    ~TerminalEmulator();
    Q_DISABLE_COPY(TerminalEmulator)

    void feed(const QByteArray& bytes);
    // What goes to the server since the last call: replies to queries and
    // encoded input.
    QByteArray take_output();
    QByteArray take_replies() { return take_output(); }

    // Narrowing cuts lines off on the right: the core does not reflow. A
    // screen made shorter pushes the lines above the cursor to the scrollback.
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
    bool cursor_visible() const { return m_cursor_visible; }
    bool alternate_screen() const { return m_alternate; }
    // Whole-screen reverse video (DECSCNM).
    bool reverse_video() const { return m_reverse; }
    MouseMode mouse_mode() const { return m_mouse; }
    // The window title the server last set (shown nowhere, kept harmless).
    QString title() const { return m_title; }

    int scrollback_size() const { return static_cast<int>(m_scrollback.size()); }
    int scrollback_limit() const { return m_scrollback_limit; }
    // 0 is the oldest line kept.
    QString scrollback_line(int index) const { return m_scrollback.at(index).text; }
    const TerminalLine& scrollback(int index) const { return m_scrollback.at(index); }
    // Lines pushed to the scrollback since the start (dropped ones included).
    quint64 lines_pushed() const { return m_pushed; }

    // Rows changed since the last call (screen rows, top first); everything
    // after a resize or a switch of screens.
    std::vector<bool> take_damage();
    bool damaged() const { return m_any_damage; }

    // Input from the user, encoded as the application asked (cursor keys mode,
    // keypad mode, bracketed paste). False if the key means nothing here.
    bool key_press(int key, Qt::KeyboardModifiers modifiers, const QString& text);
    void send_text(const QString& text);
    // Text pasted: wrapped in ESC[200~ ... ESC[201~ when the application
    // turned bracketed paste on.
    void paste(const QString& text);
    // A mouse event for an application that asked for the mouse. button: 1
    // left, 2 middle, 3 right, 4/5 the wheel; 0 for a move.
    void mouse(int row, int col, int button, bool pressed, Qt::KeyboardModifiers modifiers);

private:
    struct Row {
        std::vector<Cell> cells;
        // Combining marks after a cell's first character, by column.
        std::map<int, QString> marks;
        // Every cell from here on is a blank of the default look.
        int used = 0;
    };

    // The rows of one screen as a ring: a scroll of the whole screen moves
    // where it starts, not the rows.
    struct Screen {
        std::vector<Row> rows;
        int first = 0;
        Row& operator[](int r) { return rows[(first + r) % rows.size()]; }
        const Row& operator[](int r) const { return rows[(first + r) % rows.size()]; }
        int size() const { return static_cast<int>(rows.size()); }
        // Row 0 first in memory again.
        void normalize() {
            std::rotate(rows.begin(), rows.begin() + first, rows.end());
            first = 0;
        }
    };

    Screen& _screen() { return m_alternate ? m_alt_rows : m_rows_main; }
    const Screen& _screen() const { return m_alternate ? m_alt_rows : m_rows_main; }
    void _clear_row(Row& row, int from, int to);
    void _fix_wide(Row& row, int col);
    void _damage(int row);
    void _damage_all();
    void _push_line(const Row& row);
    TerminalLine _pack(const Row& row) const;
    Cell _blank() const;

    friend struct TerminalEmulatorCallbacks;

    VTerm* m_vt = nullptr;
    VTermState* m_state = nullptr;
    int m_rows;
    int m_cols;
    int m_scrollback_limit;
    Screen m_rows_main;
    Screen m_alt_rows;
    std::deque<TerminalLine> m_scrollback;
    quint64 m_pushed = 0;
    std::vector<bool> m_damage;
    bool m_any_damage = true;
    bool m_all_damaged = true;
    TerminalAttributes m_pen;
    QPoint m_cursor;
    bool m_cursor_visible = true;
    QByteArray m_output;
    bool m_alternate = false;
    bool m_reverse = false;
    MouseMode m_mouse = MouseNone;
    QString m_title;
};

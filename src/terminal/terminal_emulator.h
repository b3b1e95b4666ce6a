#pragma once

#include <QByteArray>
#include <QPoint>
#include <QString>
#include <deque>

struct VTerm;
struct VTermScreen;

// The one place the terminal emulation core (libvterm) is used: bytes from the
// server go in, the screen's text, the cursor and the lines scrolled off the
// top come out, and the core's answers to the server's queries (device
// attributes, cursor position) wait in take_replies() to be written back.
// No widgets and no I/O, so it is tested by feeding bytes.
//
// Input is UTF-8; a byte that is not valid UTF-8 shows as U+FFFD. A wide
// (East Asian) character takes two cells and appears once in the text. Lines
// that scroll off the top of the main screen are kept as text (not as the
// core's 40-byte cells), the newest `scrollback_limit` of them; the alternate
// screen (full-screen programs) leaves nothing behind.
class TerminalEmulator {
public:
    TerminalEmulator(int rows, int cols, int scrollback_limit = 10000);
    ~TerminalEmulator();
    Q_DISABLE_COPY(TerminalEmulator)

    void feed(const QByteArray& bytes);
    // What the core has to say to the server since the last call.
    QByteArray take_replies();

    // Narrowing cuts lines off on the right: the core does not reflow.
    void resize(int rows, int cols);
    int rows() const { return m_rows; }
    int cols() const { return m_cols; }

    // A visible row's text without trailing blanks; the screen's rows joined
    // by "\n".
    QString line_text(int row) const;
    QString screen_text() const;
    // The cursor's cell: x the column, y the row.
    QPoint cursor() const;
    bool alternate_screen() const { return m_alternate; }
    // The window title the server last set (shown nowhere, kept harmless).
    QString title() const { return m_title; }

    int scrollback_size() const { return static_cast<int>(m_scrollback.size()); }
    // 0 is the oldest line kept.
    QString scrollback_line(int index) const { return m_scrollback.at(index); }

private:
    void _push_line(QString line);

    friend struct TerminalEmulatorCallbacks;

    VTerm* m_vt = nullptr;
    VTermScreen* m_screen = nullptr;
    int m_rows;
    int m_cols;
    int m_scrollback_limit;
    std::deque<QString> m_scrollback;
    QByteArray m_replies;
    bool m_alternate = false;
    QString m_title;
};

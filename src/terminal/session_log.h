#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVector>
#include <functional>

#include "terminal/escape_stripper.h"

// "记录会话": writes what a session prints to a file as it arrives, as UTF-8
// text without escape sequences, one line of the file for each line the
// session ended, optionally each starting with the time "[yyyy-MM-dd
// HH:mm:ss] " (when the chunk that brought its first character came).
//
// Escape and control sequences go as in the text view (EscapeStripper; one cut
// by a chunk boundary leaves no half), and each line goes through the mask
// once it is complete, so that an address that comes in two chunks is masked
// like one that comes in one: a line is held until its line feed (or close()).
//
// A line is kept the way a terminal would show it once the line is ended,
// column by column (wide characters take two): a carriage return that no line
// feed follows moves back to the line's start and what follows overwrites
// ("50%\r100%" is logged "100%", "abcd\rXY" "XYcd"); a backspace moves one
// column back without erasing (the next character overwrites); an erase in
// line (ESC [ K, 1 K, 2 K, as shells send when a character is deleted) blanks
// what it covers. A line edited so loses its trailing blanks. "\r\n" is a
// plain line end. Cursor movement other than these is not followed.
//
// The file is the user's: opened without following a symbolic link, only a
// regular file, owner-only (0600, an existing file made so), emptied. What a
// chunk completes goes to the file at the end of its write() (one system call
// unless the file takes less), never character by character. When a write
// fails (a full disk), the log closes and says why (stopped()); the session is
// not its concern.
class SessionLog : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(SessionLog)

public:
    using Mask = std::function<QString(const QString&)>;
    using Clock = std::function<QDateTime()>;

    // Lines longer than this (in UTF-16 units) are written in pieces, each
    // masked on its own; a line being edited keeps this many columns.
    static constexpr int kMaxLine = 64 * 1024;

    explicit SessionLog(QObject* parent = nullptr);
    // Closes the file without a closing line (a line still held is lost).
    ~SessionLog() override;

    // Applied to each complete line (and each piece of a longer one).
    void set_mask(Mask mask) { m_mask = std::move(mask); }
    // Where the time stamps come from (the local time by default).
    void set_clock(Clock clock) { m_clock = std::move(clock); }

    // Starts a log in path (a log still open is closed first, without a
    // closing line). error gets "不是普通文件" or the system's text.
    bool open(const QString& path, bool time_stamps, QString* error);
    bool is_open() const { return m_fd >= 0; }
    QString path() const { return m_path; }

    // The next chunk of the session's output, decoded.
    void write(const QString& session_output);
    // A line of the program's own, with or without line breaks around it:
    // stripped on its own, so a sequence the session left unfinished does not
    // swallow it.
    void write_notice(const QString& text);
    // Ends the line being held, writes closing_line (when not empty) as a line
    // of its own and closes the file. Nothing when not open.
    void close(const QString& closing_line);

signals:
    // A write failed or the file could not be closed: the log has closed.
    void stopped(const QString& error);

private:
    // Stripped text: runs of text, line feeds, CRs, backspaces, erases.
    void _take(const QString& text);
    void _print(const QString& text, int from, int length);
    // A CR waiting: back to the line's start, now that no line feed came.
    void _apply_return();
    void _backspace();
    void _erase(int mode);
    // The line as cells from here on (a carriage return, backspace or erase).
    void _start_editing();
    void _put(char32_t ch);
    void _blank(int column);
    void _end_line();
    // Adds text to what goes out, the time stamp first at a line's start.
    void _emit(const QString& text, bool line_end, bool masked);
    void _open_line();
    bool _flush();
    void _fail(const QString& error);
    bool _close_file(QString* error);
    void _forget_line();

    int m_fd = -1;
    QString m_path;
    bool m_time_stamps = false;
    Mask m_mask;
    Clock m_clock;
    EscapeStripper m_stripper;

    // The line being held. In append mode the text (the cursor at its end);
    // once edited, one cell per column, an empty cell being the right half of
    // the wide character before it.
    bool m_line_open = false;        // a character of this line has come
    bool m_line_continues = false;   // a piece of this line is written already
    bool m_carriage_return = false;  // a CR that a line feed may still follow
    bool m_editing = false;
    QString m_line;
    QVector<QString> m_cells;
    int m_cursor = 0;  // the column, while editing
    QString m_line_stamp;

    // The time stamp of what is being taken in, read once when needed.
    QString m_chunk_stamp;
    QString m_out;  // what goes to the file at the end of this chunk
};

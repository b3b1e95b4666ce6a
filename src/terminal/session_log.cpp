/*
 * Turns chunks of terminal output into finished lines and writes them to a file descriptor. Each
 * chunk is stripped, then _take() splits it into runs of text, line ends and line edits. The line
 * being held is plain text in m_line until its first edit, and from then on one cell per column in
 * m_cells. _end_line() joins either form into text, _emit() adds stamp and mask and collects the
 * result in m_out, and _flush() writes that out once the chunk is used up. Line state outlives a
 * chunk, so a line, or a CR and its line feed, may be split between two calls.
 */
#include "terminal/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

#include "terminal/char_width.h"

namespace {

constexpr ushort kEsc = 0x1b;

QString errno_text(int code) {
    return QString::fromLocal8Bit(strerror(code));
}

QString not_regular() {
    return QStringLiteral("不是普通文件");
}

// What ends a run of text that only goes on the line.
bool ends_run(QChar c) {
    const ushort u = c.unicode();
    return u == '\n' || u == '\r' || u == '\b' || u == kEsc;
}

QString character(char32_t ch) {
    return QChar::requiresSurrogates(ch) ? QString::fromUcs4(&ch, 1) : QString(QChar(ch));
}

}  // namespace

SessionLog::SessionLog(QObject* parent)
    : QObject(parent), m_clock([] { return QDateTime::currentDateTime(); }) {
    // _take() replays backspaces and erases, so the stripper has to leave them in the text.
    m_stripper.set_keep_line_edits(true);
}

SessionLog::~SessionLog() {
    QString ignored;
    if (is_open()) _close_file(&ignored);
}

bool SessionLog::open(const QString& path, bool time_stamps, QString* error) {
    QString ignored;
    // The old log closes before the new path is tried, so a failed open() leaves no log open,
    // while path() still gives the old name.
    if (is_open()) _close_file(&ignored);
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat() looks at a link itself, so a link is refused even when it points to a regular file.
    // A failing lstat() is no error yet: the file may simply not exist, and open() creates it.
    if (::lstat(native.constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (error) *error = not_regular();
        return false;
    }
    // Without blocking, and emptied only once fstat shows a regular file:
    // whatever takes the name's place meanwhile (a FIFO, a device) is refused
    // before it can hold the open or lose its contents.
    const int fd =
        ::open(native.constData(),
               O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int code = errno;
        // ELOOP is what O_NOFOLLOW gives for a link in the last place of the path, hence the same
        // text as above.
        if (error) *error = code == ELOOP ? not_regular() : errno_text(code);
        return false;
    }
    QString failure;
    if (::fstat(fd, &info) != 0) {
        failure = errno_text(errno);
    } else if (!S_ISREG(info.st_mode)) {
        failure = not_regular();
    } else if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
        failure = errno_text(errno);
    } else {
        // _flush() takes EAGAIN for a failure like any other, so the descriptor goes back to
        // blocking once the file is accepted.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            failure = errno_text(errno);
    }
    if (!failure.isEmpty()) {
        ::close(fd);
        if (error) *error = failure;
        return false;
    }
    m_fd = fd;
    m_path = path;
    m_time_stamps = time_stamps;
    m_stripper.reset();
    _forget_line();
    m_out.clear();
    return true;
}

void SessionLog::write(const QString& session_output) {
    if (!is_open() || session_output.isEmpty()) return;
    // An empty stamp makes the next line opened read the clock again. A line already held keeps
    // the stamp of its own first chunk.
    m_chunk_stamp.clear();
    _take(m_stripper.strip(session_output));
    _flush();
}

// Shares the held line with write(): a notice that does not begin with a line feed continues what
// is held, and one without a final line feed is held in turn.
void SessionLog::write_notice(const QString& text) {
    if (!is_open() || text.isEmpty()) return;
    m_chunk_stamp.clear();
    _take(EscapeStripper::strip_all(text));
    _flush();
}

void SessionLog::close(const QString& closing_line) {
    if (!is_open()) return;
    m_chunk_stamp.clear();
    // m_line_continues covers a long line whose pieces are all written but which still lacks its
    // line feed. A lone CR sets none of the three, so it leaves no empty line behind.
    if (m_line_continues || !m_line.isEmpty() || !m_cells.isEmpty()) _end_line();
    _forget_line();
    if (!closing_line.isEmpty()) {
        _open_line();
        _emit(closing_line, true, false);
        _forget_line();
    }
    // On failure _flush() has already closed the file and emitted stopped().
    if (!_flush()) return;
    QString error;
    if (!_close_file(&error)) emit stopped(error);
}

void SessionLog::_take(const QString& text) {
    const int size = text.size();
    int i = 0;
    while (i < size) {
        int end = i;
        while (end < size && !ends_run(text[end])) ++end;
        if (end > i) {
            _print(text, i, end - i);
            i = end;
            continue;
        }
        const ushort u = text[i].unicode();
        // Handled before any waiting CR is applied: _end_line() forgets the CR, so "abc\r\n" never
        // enters editing and is logged "abc".
        if (u == '\n') {
            _end_line();
            ++i;
            continue;
        }
        _open_line();
        if (u == '\r') {
            // Only a CR that no line feed follows goes back over the line.
            m_carriage_return = true;
            ++i;
            continue;
        }
        _apply_return();
        if (u == '\b') {
            _backspace();
            ++i;
            continue;
        }
        // ESC: the stripper leaves only "\x1b[K", "\x1b[1K" and "\x1b[2K", each whole.
        const int last = text.indexOf(QLatin1Char('K'), i);
        // "\x1b[2K" has its K at i + 3 and gives mode 2; "\x1b[K" has it at i + 2 and gives mode
        // 0.
        _erase(last == i + 3 ? text[i + 2].unicode() - '0' : 0);
        i = last < 0 ? size : last + 1;
    }
}

void SessionLog::_print(const QString& text, int from, int length) {
    _open_line();
    _apply_return();
    if (m_editing) {
        const int end = from + length;
        for (int k = from; k < end; ++k) {
            char32_t ch = text[k].unicode();
            if (text[k].isHighSurrogate() && k + 1 < end && text[k + 1].isLowSurrogate()) {
                ch = QChar::surrogateToUcs4(text[k], text[k + 1]);
                ++k;
            }
            _put(ch);
        }
        return;
    }
    while (length > 0) {
        int take = qMin(kMaxLine - m_line.size(), length);
        // A character in two UTF-16 units stays in one piece.
        if (take < length && take > 1 && text[from + take - 1].isHighSurrogate()) --take;
        m_line.append(text.constData() + from, take);
        from += take;
        length -= take;
        // A run of 70000 plain letters on an empty line goes out as 65536, with 4464 held. Written
        // pieces are out of reach: a later CR returns only to the start of what is held.
        if (length > 0 || m_line.size() >= kMaxLine) {
            _emit(m_line, false, true);
            m_line.clear();
        }
    }
}

// Moves only the cursor. The cells stay until something overwrites or erases them.
void SessionLog::_apply_return() {
    if (!m_carriage_return) return;
    m_carriage_return = false;
    if (!m_editing) {
        if (m_line.isEmpty()) return;  // at the line's start already
        _start_editing();
    }
    m_cursor = 0;
}

void SessionLog::_backspace() {
    if (!m_editing) {
        if (m_line.isEmpty()) return;
        _start_editing();
    }
    // One column, not one character: behind a wide character the cursor lands on its right half.
    if (m_cursor > 0) --m_cursor;
}

void SessionLog::_erase(int mode) {
    if (!m_editing) {
        // The cursor is at the line's end: erasing to the end changes nothing.
        if (mode == 0 || m_line.isEmpty()) return;
        _start_editing();
    }
    const int size = m_cells.size();
    if (size == 0) return;
    if (mode == 0) {
        if (m_cursor < size) {
            // The cut may fall inside a wide character, whose left half would otherwise stay.
            _blank(m_cursor);
            m_cells.resize(m_cursor);
        }
        return;
    }
    // Mode 1 includes the cursor's own cell. With "abc" and the cursor at 3, last is 2 and all
    // three go blank. Cells are blanked, not removed, so later text keeps its column.
    const int last = mode == 1 ? qMin(m_cursor, size - 1) : size - 1;
    if (mode == 1) _blank(last);
    for (int k = 0; k <= last; ++k) m_cells[k] = QStringLiteral(" ");
}

void SessionLog::_start_editing() {
    m_editing = true;
    m_cells.clear();
    const QString line = m_line;
    m_line.clear();
    const int size = line.size();
    for (int k = 0; k < size; ++k) {
        char32_t ch = line[k].unicode();
        if (line[k].isHighSurrogate() && k + 1 < size && line[k + 1].isLowSurrogate()) {
            ch = QChar::surrogateToUcs4(line[k], line[k + 1]);
            ++k;
        }
        const int width = CharWidth::of(ch);
        if (width == 0 && !m_cells.isEmpty()) {
            // An empty last cell is the right half of a wide character, so the mark goes two back,
            // to the cell holding the character.
            m_cells[m_cells.size() - (m_cells.last().isEmpty() ? 2 : 1)] += character(ch);
            continue;
        }
        m_cells.append(character(ch));
        if (width == 2) m_cells.append(QString());
    }
    m_cursor = m_cells.size();
}

void SessionLog::_put(char32_t ch) {
    const int width = CharWidth::of(ch);
    if (width == 0) {
        // Drawn over the character before the cursor.
        int k = qMin(m_cursor, m_cells.size()) - 1;
        if (k > 0 && m_cells[k].isEmpty()) --k;
        if (k >= 0) {
            m_cells[k] += character(ch);
            return;
        }
    }
    const int columns = qMax(width, 1);
    // Unlike in append mode no piece is written here; what does not fit is dropped.
    if (m_cursor + columns > kMaxLine) return;
    _blank(m_cursor);
    // A wide character may also cut the one after it: put at column 0 of "a" plus a wide
    // character, it takes that one's left half, and column 2 must go blank.
    if (columns == 2) _blank(m_cursor + 1);
    if (m_cells.size() < m_cursor + columns) m_cells.resize(m_cursor + columns);
    m_cells[m_cursor] = character(ch);
    if (columns == 2) m_cells[m_cursor + 1] = QString();
    m_cursor += columns;
}

// Repairs only the neighbours; the cell at column itself is left for the caller to fill or remove.
// Call it before changing that cell, since its being empty is what marks a right half.
void SessionLog::_blank(int column) {
    const int size = m_cells.size();
    if (column >= size) return;
    // Half a wide character is no character: the other half goes blank.
    if (column > 0 && m_cells[column].isEmpty()) m_cells[column - 1] = QStringLiteral(" ");
    if (column + 1 < size && m_cells[column + 1].isEmpty())
        m_cells[column + 1] = QStringLiteral(" ");
}

void SessionLog::_end_line() {
    _open_line();  // a line of nothing but its line feed
    QString text;
    // Right halves add nothing to the joined text. Erased cells are spaces, so an edited line is
    // trimmed, while a plain one keeps its trailing spaces.
    if (m_editing) {
        for (const QString& cell : qAsConst(m_cells)) text += cell;
        int end = text.size();
        while (end > 0 && text[end - 1] == QLatin1Char(' ')) --end;
        text.truncate(end);
    } else {
        text = m_line;
    }
    _emit(text, true, true);
    _forget_line();
}

// Needs _open_line() first, which sets the stamp. The stamp stays outside the mask, and only a
// line's first piece gets one.
void SessionLog::_emit(const QString& text, bool line_end, bool masked) {
    if (!m_line_continues && m_time_stamps) m_out += m_line_stamp;
    m_out += masked && m_mask && !text.isEmpty() ? m_mask(text) : text;
    if (line_end) m_out += QLatin1Char('\n');
    m_line_continues = !line_end;
}

void SessionLog::_open_line() {
    if (m_line_open) return;
    m_line_open = true;
    if (!m_time_stamps) return;
    // One reading of the clock for each chunk: it all came at once.
    if (m_chunk_stamp.isEmpty())
        m_chunk_stamp =
            QStringLiteral("[%1] ").arg(m_clock().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // Copied because the next chunk clears m_chunk_stamp while this line may still be held.
    m_line_stamp = m_chunk_stamp;
}

bool SessionLog::_flush() {
    if (m_out.isEmpty()) return true;
    const QByteArray bytes = m_out.toUtf8();
    m_out.clear();
    const char* data = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        // A write() that returns 0 sets no errno, so EIO is reported instead of looping without
        // progress.
        if (written <= 0) {
            _fail(written < 0 ? errno_text(errno) : errno_text(EIO));
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// Closes before emitting, and the callers touch no state afterwards, so a slot may call open() at
// once.
void SessionLog::_fail(const QString& error) {
    QString ignored;
    _close_file(&ignored);
    emit stopped(error);
}

// Needs an open descriptor and a non-null error. m_path is kept.
bool SessionLog::_close_file(QString* error) {
    const int fd = m_fd;
    m_fd = -1;
    _forget_line();
    m_out.clear();
    m_stripper.reset();
    // The descriptor is gone whatever close() says; it is never closed twice.
    if (::close(fd) == 0) return true;
    *error = errno_text(errno);
    return false;
}

// Leaves m_chunk_stamp alone, so lines begun in the same chunk share one time.
void SessionLog::_forget_line() {
    m_line_open = false;
    m_line_continues = false;
    m_carriage_return = false;
    m_editing = false;
    m_line.clear();
    m_cells.clear();
    m_cursor = 0;
    m_line_stamp.clear();
}

/*
 * Turns a server's byte stream into a grid of styled cells, and the user's input into bytes for
 * the server. feed() hands the bytes to the parser, which calls back into the print and dispatch
 * methods; these change the cursor, the pen, the modes and the rows of the main or the alternate
 * screen, and mark rows as damaged until take_damage() collects them. Rows leaving the top of the
 * main screen are packed into the scrollback, and a new width rewraps both. Replies, keys, pastes
 * and mouse reports gather in m_output until take_output(). While a mask may apply, printed text
 * waits in a buffer that is flushed before a control acts, so text and controls keep their order.
 */
#include "terminal/terminal_emulator.h"

#include <QStringList>
#include <algorithm>
#include <cstring>

#include "terminal/char_width.h"
#include "terminal/link_address.h"
#include "terminal/paste_text.h"
#include "terminal/terminal_keys.h"

namespace {

// The DEC special graphics set for 0x5f to 0x7e (line drawing).
const char16_t kGraphics[32] = {
    u' ',      u'\u25c6', u'\u2592', u'\u2409', u'\u240c', u'\u240d', u'\u240a', u'\u00b0',
    u'\u00b1', u'\u2424', u'\u240b', u'\u2518', u'\u2510', u'\u250c', u'\u2514', u'\u253c',
    u'\u23ba', u'\u23bb', u'\u2500', u'\u23bc', u'\u23bd', u'\u251c', u'\u2524', u'\u2534',
    u'\u252c', u'\u2502', u'\u2264', u'\u2265', u'\u03c0', u'\u2260', u'\u00a3', u'\u00b7',
};

// Combining marks kept on one cell, in UTF-16 units: enough for any real
// cluster, and a flood of marks cannot grow a cell.
constexpr int kMaxMarks = 16;

void _set_flag(TerminalAttributes& attributes, quint16 flag, bool on) {
    attributes.flags = on ? (attributes.flags | flag) : (attributes.flags & ~flag);
}

}  // namespace

// Sizes below one are raised to one, so m_rows - 1 and m_cols - 1 are valid indexes in the methods
// below. A negative scrollback limit becomes 0, which _push_line() takes as keeping no lines.
TerminalEmulator::TerminalEmulator(int rows, int cols, int scrollback_limit)
    : m_parser(*this),
      m_rows(qMax(1, rows)),
      m_cols(qMax(1, cols)),
      m_scrollback_limit(qMax(0, scrollback_limit)),
      m_scrollback(m_scrollback_limit) {
    m_scrollback.set_width(m_cols);
    // Both screens get their full storage at once. Each row has m_cols cells from the start, which
    // the printing code indexes without checking.
    for (Screen* screen : {&m_rows_main, &m_alt_rows}) {
        screen->rows.resize(m_rows);
        for (Row& row : screen->rows) row.cells.resize(m_cols);
    }
    m_damage.assign(m_rows, false);
    m_bottom = m_rows - 1;
    _reset_tab_stops();
}

TerminalEmulator::~TerminalEmulator() = default;

// With a mask set, the input is cut at its last word: a trailing word that holds a dot, a slash or
// a colon is kept in m_held and put in front of the next input. Of "see ab.c" the parser gets "see
// " now, and "ab.c" goes in together with what comes next. The flush at the end puts everything
// else on the screen before the call returns.
void TerminalEmulator::feed(const QByteArray& input) {
    if (input.isEmpty()) return;
    QByteArray bytes = input;
    if (!m_held.isEmpty()) {
        bytes.prepend(m_held);
        m_held.clear();
    }
    if (m_mask) {
        // The last word may be the start of an address whose rest comes in
        // the next input: it waits for it (or for show_held_text()).
        int start = bytes.size();
        while (start > 0) {
            // Read as unsigned, so that UTF-8 bytes from 0x80 up count as part of the word; where
            // char is signed they would be negative and end it.
            const auto byte = static_cast<unsigned char>(bytes.at(start - 1));
            if (byte <= 0x20 || byte == 0x7f) break;
            --start;
        }
        const int length = bytes.size() - start;
        // The upper bound keeps a stream without blanks from being held back for ever: a tail of
        // kMaxString bytes or more is passed on. What was held before is already joined to the
        // input here, so it counts towards the bound.
        if (length > 0 && length < TerminalParser::kMaxString) {
            const char* tail = bytes.constData() + start;
            if (memchr(tail, '.', length) || memchr(tail, '/', length) ||
                memchr(tail, ':', length)) {
                m_held = bytes.mid(start);
                bytes.truncate(start);
            }
        }
        // Masking costs a copy of every printed run: only input that may hold
        // something to mask pays it.
        m_masking = m_mask->may_mask(bytes);
    }
    m_parser.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    _flush_print();
}

// The swap hands over the gathered bytes and leaves m_output empty, so no reply is given out
// twice.
QByteArray TerminalEmulator::take_output() {
    QByteArray output;
    output.swap(m_output);
    return output;
}

// A held word was held for the old mask, so it is shown through that one before the change. The
// next feed() with a mask decides anew whether to gather text.
void TerminalEmulator::set_text_mask(std::shared_ptr<const TerminalTextMask> mask) {
    show_held_text();
    m_mask = std::move(mask);
    m_masking = false;
}

// Ends the wait for the rest of a held word: it is parsed as it stands, with its own decision on
// masking. m_held is emptied by the swap, or the next feed() would put the same bytes in front
// again.
void TerminalEmulator::show_held_text() {
    if (m_held.isEmpty()) return;
    QByteArray held;
    held.swap(m_held);
    if (m_mask) m_masking = m_mask->may_mask(held);
    m_parser.feed(held.constData(), static_cast<std::size_t>(held.size()));
    _flush_print();
}

// ---- printing ----

// Called for every piece of text written.
inline void TerminalEmulator::_fix_wide(Row& row, int col) {
    if (col < 0 || col >= m_cols) return;
    // A wide character is a head cell with kWideTail in the cell to its right. For one at columns
    // 4 and 5, a write at 5 blanks 4 and drops its marks, while a write at 4 blanks 5. Callers run
    // this for the first and the last column they are about to write, before they write.
    Cell& cell = row.cells[col];
    // Writing over half of a wide character blanks its other half.
    if (cell.ch == Cell::kWideTail) {
        if (col > 0) {
            row.cells[col - 1].ch = 0;
            row.marks.erase(col - 1);
        }
        cell.ch = 0;
    } else if (col + 1 < m_cols && row.cells[col + 1].ch == Cell::kWideTail) {
        row.cells[col + 1].ch = 0;
    }
}

// While masking, text is only gathered: an address can be spread over several calls, and the mask
// has to see it in one piece.
void TerminalEmulator::print_ascii(const char* text, int length) {
    if (m_masking) {
        m_print_buffer.append(QLatin1String(text, length));
        return;
    }
    _place_ascii(text, length);
}

void TerminalEmulator::print(char32_t ch) {
    if (m_masking) {
        // One QChar cannot hold a code point above 0xffff, so it is stored as a surrogate pair,
        // which _flush_print_now() joins again.
        if (ch > 0xffff)
            m_print_buffer.append(QString::fromUcs4(&ch, 1));
        else
            m_print_buffer.append(QChar(static_cast<ushort>(ch)));
        return;
    }
    _place(ch);
}

// Places blocks of wide characters where it can and gives a single character to _place() whenever
// _place_wide() declines, so wraps, insert mode, narrow characters and combining marks are handled
// there alone. Each pass uses up at least one character, so the loop ends.
void TerminalEmulator::print_run(const char32_t* chars, int length) {
    if (m_masking) {
        for (int i = 0; i < length; ++i) print(chars[i]);
        return;
    }
    int i = 0;
    while (i < length) {
        const int placed = _place_wide(chars + i, length - i);
        if (placed > 0) {
            i += placed;
            continue;
        }
        _place(chars[i++]);
    }
}

// Writes as many leading wide characters as fit on the cursor's row and returns how many, or 0 to
// leave the next one to _place(). At column 75 of 80, room is (80 - 75) / 2 = 2, so columns 75 to
// 78 are filled; the third character then finds no room at column 79, and _place() takes it to the
// next line.
int TerminalEmulator::_place_wide(const char32_t* chars, int length) {
    if (m_pending_wrap || m_modes.insert) return 0;
    const int x = m_cursor.x();
    const int room = (m_cols - x) / 2;
    int n = 0;
    while (n < room && n < length && CharWidth::of(chars[n]) == 2) ++n;
    if (n == 0) return 0;
    Row& row = _screen()[m_cursor.y()];
    const int end = x + 2 * n;
    // Characters the run's edges cut in half lose their other half; the
    // cells between are all written.
    _fix_wide(row, x);
    _fix_wide(row, end - 1);
    Cell* cells = row.cells.data() + x;
    for (int k = 0; k < n; ++k) {
        cells[2 * k].ch = chars[k];
        cells[2 * k].attributes = m_pen;
        cells[2 * k + 1].ch = Cell::kWideTail;
        cells[2 * k + 1].attributes = m_pen;
    }
    // Marks live in a map beside the cells, so overwriting a cell does not remove them: without
    // this, old accents would show on the new text.
    if (!row.marks.empty()) row.marks.erase(row.marks.lower_bound(x), row.marks.lower_bound(end));
    // used lies past the last column that may hold anything but a default blank. _clear_row() and
    // _pack_into() do not look beyond it, so whatever writes a cell has to raise it.
    row.used = qMax(row.used, end);
    _damage(m_cursor.y());
    m_last_printed = chars[n - 1];
    _move_past(end);
    return n;
}

// The gathered text is masked as a whole and then placed: stretches of printable ASCII through
// _place_ascii(), other characters one at a time through _place(). Masked text so gets into the
// cells by the same methods as text that was never gathered.
void TerminalEmulator::_flush_print_now() {
    QString text;
    text.swap(m_print_buffer);
    if (m_mask) text = m_mask->mask(text);
    QByteArray ascii;
    const int n = text.size();
    for (int i = 0; i < n;) {
        const ushort u = text.at(i).unicode();
        if (u >= 0x20 && u < 0x7f) {
            int end = i;
            ascii.clear();
            while (end < n && text.at(end).unicode() >= 0x20 && text.at(end).unicode() < 0x7f)
                ascii.append(static_cast<char>(text.at(end++).unicode()));
            _place_ascii(ascii.constData(), ascii.size());
            i = end;
            continue;
        }
        char32_t ch = u;
        // A surrogate pair is joined into one code point and uses two units. A half without its
        // partner is no character: it becomes U+FFFD and uses one unit.
        if (QChar::isHighSurrogate(u) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            ch = QChar::surrogateToUcs4(u, text.at(i + 1).unicode());
            i += 2;
        } else {
            if (QChar::isSurrogate(u)) ch = 0xfffd;
            ++i;
        }
        // The mask gives printable text back; anything else is not placed.
        if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) continue;
        _place(ch);
    }
}

// Needs at least one character, as text[length - 1] is read without a check. The text is written a
// row's worth at a time: with autowrap, 100 characters from column 70 of 80 go in as 10, 80 and
// 10. A pending wrap is carried out only when there is more to write, so text that just fills a
// row does not start the next one.
void TerminalEmulator::_place_ascii(const char* text, int length) {
    const bool graphics = m_shifted ? m_g1_graphics : m_g0_graphics;
    if (graphics) {
        for (int i = 0; i < length; ++i) _place(static_cast<unsigned char>(text[i]));
        return;
    }
    m_last_printed = static_cast<unsigned char>(text[length - 1]);
    while (length > 0) {
        if (m_pending_wrap) _wrap_line();
        const int room = m_cols - m_cursor.x();
        if (!m_modes.autowrap && length > room) {
            // Without autowrap what does not fit lands on the last column.
            _write_cells(text, room - 1);
            // Example with 10 columns, the cursor at 7 and "abcdef": room is 3, so a and b land on
            // 7 and 8 and f on 9; c, d and e are not shown. The cursor is set by hand before and
            // after the last write, so it ends on the last column.
            m_cursor.setX(m_cols - 1);
            _write_cells(text + length - 1, 1);
            m_cursor.setX(m_cols - 1);
            return;
        }
        const int take = qMin(length, room);
        _write_cells(text, take);
        text += take;
        length -= take;
    }
}

// Writes narrow characters at the cursor on its row and moves it on; they
// fit.
void TerminalEmulator::_write_cells(const char* text, int length) {
    // _place_ascii() passes room - 1, which is 0 when the cursor is on the last column. x + length
    // - 1 below would then name the cell left of the cursor.
    if (length <= 0) return;
    const int x = m_cursor.x();
    // The rest of the row moves right before the write; done afterwards, the new text would move
    // along with it.
    if (m_modes.insert) _insert_cells(length);
    Row& row = _screen()[m_cursor.y()];
    _fix_wide(row, x);
    _fix_wide(row, x + length - 1);
    Cell* cells = row.cells.data() + x;
    for (int i = 0; i < length; ++i) {
        cells[i].ch = static_cast<unsigned char>(text[i]);
        cells[i].attributes = m_pen;
    }
    if (!row.marks.empty())
        row.marks.erase(row.marks.lower_bound(x), row.marks.lower_bound(x + length));
    row.used = qMax(row.used, x + length);
    _damage(m_cursor.y());
    _move_past(x + length);
}

void TerminalEmulator::_place(char32_t ch) {
    if (ch < 0x80) {
        // SO and SI pick which of the two character sets counts. For 'q' (0x71) the table entry is
        // 0x71 - 0x5f = 0x12, the horizontal line U+2500. No entry of the table lies between 0x5f
        // and 0x7e itself, so a repeated character can come through here again without a second
        // change.
        const bool graphics = m_shifted ? m_g1_graphics : m_g0_graphics;
        if (graphics && ch >= 0x5f && ch <= 0x7e) ch = kGraphics[ch - 0x5f];
    }
    // Numbers that stand for no character become U+FFFD before they reach a cell; _pack_into()
    // later splits anything above 0xffff into a surrogate pair and relies on that being possible.
    if (ch > 0x10ffff || (ch >= 0xd800 && ch <= 0xdfff)) ch = 0xfffd;
    const int width = ch < 0x80 ? 1 : CharWidth::of(ch);
    // Width 0 is a combining mark: it takes no cell and joins the character before it. While a
    // wrap is pending the cursor still stands on that character, so the column is x and not x - 1.
    if (width == 0) {
        // Drawn over the character before the cursor.
        int col = m_pending_wrap ? m_cursor.x() : m_cursor.x() - 1;
        if (col < 0) return;
        Row& row = _screen()[m_cursor.y()];
        // On the right half of a wide character the mark goes to the head, where marks are kept. A
        // blank cell takes no marks, so a mark with nothing to sit on is dropped.
        if (row.cells[col].ch == Cell::kWideTail && col > 0) --col;
        if (row.cells[col].ch == 0 || row.cells[col].ch == Cell::kWideTail) return;
        QString& marks = row.marks[col];
        if (marks.size() < kMaxMarks) marks += QString::fromUcs4(&ch, 1);
        _damage(m_cursor.y());
        return;
    }
    if (m_pending_wrap) _wrap_line();
    if (width == 2 && m_cursor.x() == m_cols - 1) {
        // No room for both halves: the character goes to the next line whole.
        if (!m_modes.autowrap || m_cols < 2) return;
        // _wrap_line() also flags this row as wrapped, which ties it to the next one when the text
        // is laid out for another width. The last column is left as it was.
        m_pending_wrap = true;
        _wrap_line();
    }
    const int x = m_cursor.x();
    if (m_modes.insert) _insert_cells(width);
    Row& row = _screen()[m_cursor.y()];
    _fix_wide(row, x);
    if (width == 2) _fix_wide(row, x + 1);
    row.cells[x].ch = ch;
    row.cells[x].attributes = m_pen;
    if (!row.marks.empty())
        row.marks.erase(row.marks.lower_bound(x), row.marks.lower_bound(x + width));
    if (width == 2) {
        row.cells[x + 1].ch = Cell::kWideTail;
        row.cells[x + 1].attributes = m_pen;
    }
    row.used = qMax(row.used, x + width);
    _damage(m_cursor.y());
    // Kept for REP. Combining marks return earlier, so they do not replace the character here, and
    // line drawing characters are kept as they look, not as they were sent.
    m_last_printed = ch;
    _move_past(x + width);
}

// The flag says that the row's line goes on in the next row, which _reflow() needs to join them.
// It is set before _index(), as that may scroll, and the cursor's row number would then name
// another row.
void TerminalEmulator::_wrap_line() {
    m_pending_wrap = false;
    if (!m_modes.autowrap) return;
    _screen()[m_cursor.y()].wrapped = true;
    m_cursor.setX(0);
    _index();
}

// ---- controls ----

void TerminalEmulator::execute(int control) {
    _flush_print();
    switch (control) {
        // With a wrap pending the cursor is already on the last column; the backspace ends the
        // wait and also steps one column left.
        case 0x08:  // BS
            if (m_pending_wrap) m_pending_wrap = false;
            if (m_cursor.x() > 0) m_cursor.rx()--;
            break;
        case 0x09:  // HT
            _tab(1);
            break;
        case 0x0a:  // LF, VT, FF
        case 0x0b:
        case 0x0c:
            _line_feed();
            break;
        case 0x0d:  // CR
            m_cursor.setX(0);
            m_pending_wrap = false;
            break;
        case 0x0e:  // SO
            m_shifted = true;
            break;
        case 0x0f:  // SI
            m_shifted = false;
            break;
        // The C1 controls from here on are also reached through ESC D, E, H and M, which
        // esc_dispatch() turns into calls of this method, so both forms behave the same.
        case 0x84:  // IND
            m_pending_wrap = false;
            _index();
            break;
        case 0x85:  // NEL
            m_cursor.setX(0);
            m_pending_wrap = false;
            _index();
            break;
        case 0x88:  // HTS
            m_tab_stops[m_cursor.x()] = true;
            break;
        case 0x8d:  // RI
            m_pending_wrap = false;
            _reverse_index();
            break;
        default:
            if (control == 0x07) m_bell = true;
            break;  // the rest: nothing to show
    }
}

void TerminalEmulator::esc_dispatch(char intermediate, char final) {
    _flush_print();
    // Chooses the set for G0 or G1: '0' is line drawing, any other final switches back to plain
    // text. This only prepares the set; m_shifted decides which of the two is in use.
    if (intermediate == '(' || intermediate == ')') {
        const bool graphics = final == '0';
        (intermediate == '(' ? m_g0_graphics : m_g1_graphics) = graphics;
        return;
    }
    if (intermediate == '#') {
        if (final == '8') {
            // DECALN: the screen full of E, margins reset, cursor home.
            m_top = 0;
            m_bottom = m_rows - 1;
            Screen& screen = _screen();
            for (int r = 0; r < m_rows; ++r) {
                Row& row = screen[r];
                std::fill(row.cells.begin(), row.cells.end(), Cell{U'E', TerminalAttributes()});
                row.marks.clear();
                row.used = m_cols;
                row.wrapped = false;
            }
            _damage_all();
            _move_to(0, 0);
        }
        return;
    }
    // Any other intermediate ends here, or its final would be taken for a plain one: ESC % 8, say,
    // would restore the cursor.
    if (intermediate != 0) return;
    switch (final) {
        case '7':
            _save_cursor();
            break;
        case '8':
            _restore_cursor();
            break;
        case 'D':
            execute(0x84);
            break;
        case 'E':
            execute(0x85);
            break;
        case 'H':
            execute(0x88);
            break;
        case 'M':
            execute(0x8d);
            break;
        case 'c':
            _full_reset();
            break;
        case '=':
            m_modes.app_keypad = true;
            break;
        case '>':
            m_modes.app_keypad = false;
            break;
        default:
            break;
    }
}

// The text is a number, a semicolon and the rest; without a semicolon nothing happens. by_bel
// tells how the string was ended, so that an answer can end the same way.
void TerminalEmulator::osc_dispatch(const QByteArray& text, bool by_bel) {
    _flush_print();
    const int separator = text.indexOf(';');
    if (separator < 0) return;
    const QByteArray command = text.left(separator);
    // The title is kept (shown nowhere). Links (8) mark the text that follows
    // with their address. Colour queries (4, 10, 11, 12) are answered;
    // requests to change colours are not followed, and the clipboard (52) is
    // never given.
    if (command == "4" || command == "10" || command == "11" || command == "12") {
        _answer_colour_queries(command.toInt(), text.mid(separator + 1), by_bel);
    } else if (command == "8") {
        _start_link(text.mid(separator + 1));
    } else if (command == "0" || command == "2") {
        QString title;
        // Controls are left out of the title: those below 0x20, DEL, and 0x80 to 0x9f.
        for (const QChar c : QString::fromUtf8(text.mid(separator + 1)))
            if (c.unicode() >= 0x20 && !(c.unicode() >= 0x7f && c.unicode() < 0xa0)) title += c;
        m_title = title;
    }
}

void TerminalEmulator::set_colours(const QVector<QRgb>& palette, QRgb foreground, QRgb background,
                                   QRgb cursor) {
    // The list has 259 entries: 0 to 255 are the palette, 256 the text, 257 the background and 258
    // the cursor. A short palette is filled up to 256 so the last three keep their places, and
    // until the list has its full size no colour query is answered.
    m_colours = palette.mid(0, 256);
    m_colours.resize(256);
    m_colours << foreground << background << cursor;
}

void TerminalEmulator::_answer_colour_queries(int command, const QByteArray& parameters,
                                              bool by_bel) {
    if (m_colours.size() != 259) return;
    // xterm's form, each colour in its own answer: ESC ] 4 ; N ; rgb:RRRR/GGGG/BBBB
    // and ESC ] 11 ; rgb:... , ended as the query was. Only numbers of ours
    // go back, never the server's text.
    const auto answer = [this, by_bel](const QByteArray& head, QRgb colour) {
        // An 8-bit value times 257 is the same byte twice: 0x1e gives 1e1e and 0xff gives ffff.
        // The padding keeps four digits for small values, so 0 gives 0000.
        const auto channel = [](int value) {
            return QByteArray::number(value * 257, 16).rightJustified(4, '0');
        };
        _reply("\x1b]" + head + ";rgb:" + channel(qRed(colour)) + '/' + channel(qGreen(colour)) +
               '/' + channel(qBlue(colour)) + (by_bel ? "\a" : "\x1b\\"));
    };
    const QList<QByteArray> fields = parameters.split(';');
    if (command == 4) {
        // Pairs of an index and "?" (a query) or a colour (a change, not
        // followed); an index that is no number ends them. At most the whole
        // palette is answered once a query.
        for (int i = 0; i + 1 < fields.size() && i < 2 * 256; i += 2) {
            bool number = false;
            const int index = fields.at(i).toInt(&number);
            if (!number || index < 0 || index > 255) return;
            if (fields.at(i + 1) == "?")
                answer("4;" + QByteArray::number(index), m_colours.at(index));
        }
        return;
    }
    // "10;?;?" asks for the text colour and then the background, as xterm
    // takes each further field for the next colour.
    for (int i = 0; i < fields.size() && command + i <= 12; ++i) {
        if (fields.at(i) != "?") continue;
        const int which = command + i;
        // Reverse video (DECSCNM) swaps the text and the background.
        int slot = 256 + (which - 10);
        // With reverse video on, a query for 10 is answered from slot 257 and one for 11 from slot
        // 256, which is what the user sees. The cursor's colour, slot 258, has no partner to swap
        // with.
        if (m_modes.reverse && which != 12) slot = which == 10 ? 257 : 256;
        answer(QByteArray::number(which), m_colours.at(slot));
    }
}

void TerminalEmulator::_start_link(const QByteArray& parameters_and_uri) {
    // "params;URI"; an empty address ends the link.
    const int separator = parameters_and_uri.indexOf(';');
    const QByteArray uri = separator < 0 ? QByteArray() : parameters_and_uri.mid(separator + 1);
    // The link before ends here in every case, also when the new address is refused below, so the
    // text that follows cannot stay under the old address. Number 0 means no link, and number n is
    // entry n - 1 of m_links.
    m_pen.link = 0;
    if (uri.isEmpty() || uri.size() > kMaxLinkLength) return;
    const QString address = QString::fromUtf8(uri);
    if (!LinkAddress::acceptable(address)) return;
    // An address seen before gets its old number back, so a program that sends the same link again
    // for each piece of text takes up one entry only.
    const auto known = m_link_numbers.constFind(address);
    if (known != m_link_numbers.constEnd()) {
        m_pen.link = known.value();
        return;
    }
    // Past the bound, text stays text: a number is never given to a second
    // address, so a click never opens another link than the one shown.
    if (m_links.size() >= kMaxLinks) return;
    m_links.append(address);
    m_pen.link = static_cast<quint16>(m_links.size());
    m_link_numbers.insert(address, m_pen.link);
}

// Ends whatever the server's output left open, without touching the cursor or the text on the
// screen. The held word goes first, as it belongs to the output before. Text fed in afterwards is
// not swallowed by half a sequence, nor drawn in the server's look, in line drawing characters or
// in insert mode.
void TerminalEmulator::end_server_sequence() {
    show_held_text();
    m_parser.reset();
    m_pen = TerminalAttributes();
    m_g0_graphics = m_g1_graphics = m_shifted = false;
    m_modes.insert = false;
}

// Numbers count from 1. For 0 and for a number that was never given out the result is an empty
// string.
QString TerminalEmulator::link_uri(quint16 link) const {
    return link > 0 && link <= m_links.size() ? m_links.at(link - 1) : QString();
}

void TerminalEmulator::set_scrollback_limit(int limit) {
    limit = qMax(0, limit);
    if (limit == m_scrollback_limit) return;
    // The rows are counted before and after the change, so a repaint is asked for only when the
    // new limit changed how many there are.
    const int before = scrollback_size();
    m_scrollback_limit = limit;
    m_scrollback.set_row_limit(limit);
    if (scrollback_size() != before) _damage_all();
}

void TerminalEmulator::clear_scrollback() {
    if (m_scrollback.empty()) return;
    m_scrollback.clear();
    _damage_all();
}

// x and y are the cursor as it was when the sequence came, and n is the first parameter with 1 as
// its default; cases where 0 has a meaning of its own read value_at(0, 0) instead. Sequences with
// an intermediate are settled first and return, and so are those with a leader, as the same final
// letter means something else without them.
void TerminalEmulator::csi_dispatch(const TerminalParser::Csi& csi) {
    _flush_print();
    const int n = csi.count_at(0, 1);
    const int x = m_cursor.x();
    const int y = m_cursor.y();
    if (csi.intermediate != 0) {
        if (csi.intermediate == ' ' && csi.final == 'q' && !csi.extra_intermediates) {
            // DECSCUSR: 0 and 1 blinking block, 2 block, 3/4 underline, 5/6 bar.
            const int shape = csi.value_at(0, 0);
            if (shape > 6) return;
            // Odd numbers blink and even ones are steady, with 0 taken like 1: 3 is a blinking
            // underline and 6 a steady bar.
            m_cursor_shape = shape <= 2 ? CursorBlock : shape <= 4 ? CursorUnderline : CursorBar;
            m_cursor_blink = shape == 0 || shape % 2 == 1;
            _damage(y);
        } else if (csi.intermediate == '!' && csi.final == 'p') {
            _soft_reset();
        } else if (csi.intermediate == '$' && csi.final == 'p') {
            // DECRQM: 1 set, 2 reset, 0 unknown.
            const int mode = csi.value_at(0, 0);
            int state = 0;
            if (csi.leader == '?') {
                const Modes& m = m_modes;
                switch (mode) {
                    case 1:
                        state = m.app_cursor ? 1 : 2;
                        break;
                    case 5:
                        state = m.reverse ? 1 : 2;
                        break;
                    case 6:
                        state = m.origin ? 1 : 2;
                        break;
                    case 7:
                        state = m.autowrap ? 1 : 2;
                        break;
                    case 25:
                        state = m.cursor_visible ? 1 : 2;
                        break;
                    case 47:
                    case 1047:
                    case 1049:
                        state = m_alternate ? 1 : 2;
                        break;
                    // The three mouse modes share one variable, so at most one of them is reported
                    // as set, the one asked for last.
                    case 1000:
                        state = m_mouse == MouseClick ? 1 : 2;
                        break;
                    case 1002:
                        state = m_mouse == MouseDrag ? 1 : 2;
                        break;
                    case 1003:
                        state = m_mouse == MouseMove ? 1 : 2;
                        break;
                    case 1004:
                        state = m.focus ? 1 : 2;
                        break;
                    case 1006:
                        state = m.sgr_mouse ? 1 : 2;
                        break;
                    case 2004:
                        state = m.bracketed_paste ? 1 : 2;
                        break;
                    default:
                        break;
                }
                _reply(QByteArray("\x1b[?") + QByteArray::number(mode) + ';' +
                       QByteArray::number(state) + "$y");
            } else if (csi.leader == 0) {
                if (mode == 4) state = m_modes.insert ? 1 : 2;
                if (mode == 20) state = m_modes.newline ? 1 : 2;
                _reply(QByteArray("\x1b[") + QByteArray::number(mode) + ';' +
                       QByteArray::number(state) + "$y");
            }
        }
        return;
    }
    if (csi.leader != 0 && csi.leader != '?' && csi.leader != '>') return;
    if (csi.leader == '?') {
        switch (csi.final) {
            case 'h':
            case 'l':
                // One sequence may set several modes, as CSI ? 1002 ; 1006 h does. They are
                // applied in order, and a parameter left empty is negative and skipped.
                for (int i = 0; i < csi.count; ++i)
                    if (csi.params[i] >= 0) _set_private_mode(csi.params[i], csi.final == 'h');
                return;
            case 'J':
                return _erase_display(csi.value_at(0, 0));
            case 'K':
                return _erase_line(csi.value_at(0, 0));
            case 'n':
                if (csi.value_at(0, 0) == 6) {
                    // In origin mode rows are counted from the top margin: with the margin at 5
                    // and the cursor on row 7, the answer says 7 - 5 + 1 = 3.
                    const int row = m_modes.origin ? y - m_top : y;
                    _reply("\x1b[?" + QByteArray::number(row + 1) + ';' +
                           QByteArray::number(x + 1) + "R");
                }
                return;
            default:
                return;
        }
    }
    if (csi.leader == '>') {
        // Secondary device attributes; anything else with '>' is ignored.
        if (csi.final == 'c' && csi.value_at(0, 0) == 0) _reply("\x1b[>0;100;0c");
        return;
    }
    switch (csi.final) {
        case '@':
            _insert_cells(n);
            break;
        case 'A':
            m_pending_wrap = false;
            // The margin stops the cursor only when it starts at or below it. With the region
            // starting at row 5, going up 20 from row 10 ends at 5, but from row 3 it ends at 0.
            // Moving down works the same way with the bottom margin.
            m_cursor.setY(qMax(y >= m_top ? m_top : 0, y - n));
            break;
        case 'B':
            m_pending_wrap = false;
            m_cursor.setY(qMin(y <= m_bottom ? m_bottom : m_rows - 1, y + n));
            break;
        case 'C':
        case 'a':
            m_pending_wrap = false;
            m_cursor.setX(qMin(m_cols - 1, x + n));
            break;
        case 'D':
            m_pending_wrap = false;
            m_cursor.setX(qMax(0, x - n));
            break;
        case 'E':
            m_pending_wrap = false;
            m_cursor = QPoint(0, qMin(y <= m_bottom ? m_bottom : m_rows - 1, y + n));
            break;
        case 'F':
            m_pending_wrap = false;
            m_cursor = QPoint(0, qMax(y >= m_top ? m_top : 0, y - n));
            break;
        case 'G':
        case '`':
            m_pending_wrap = false;
            m_cursor.setX(qBound(0, n - 1, m_cols - 1));
            break;
        case 'H':
        case 'f':
            // The sequence gives the row first and the column second, both counted from 1, while
            // _move_to_origin() takes the column first and counts from 0.
            _move_to_origin(csi.count_at(1, 1) - 1, n - 1);
            break;
        case 'I':
            _tab(n);
            break;
        case 'J':
            _erase_display(csi.value_at(0, 0));
            break;
        case 'K':
            _erase_line(csi.value_at(0, 0));
            break;
        case 'L':
            _insert_lines(n);
            break;
        case 'M':
            _delete_lines(n);
            break;
        case 'P':
            _delete_cells(n);
            break;
        case 'S':
            _scroll_up(m_top, m_bottom, n);
            break;
        case 'T':
            // With more parameters this final belongs to xterm's mouse highlighting and not to
            // scrolling, so nothing is done.
            if (csi.count <= 1) _scroll_down(m_top, m_bottom, n);
            break;
        case 'X': {
            m_pending_wrap = false;
            Row& row = _screen()[y];
            // Erases n cells in place; the text to the right stays where it is, unlike with 'P',
            // which pulls it left.
            _clear_row(row, x, qMin(m_cols, x + n));
            _damage(y);
            break;
        }
        case 'Z':
            _back_tab(n);
            break;
        case 'b':
            // REP: to the end of the line at most, as tmux does; nothing
            // before any character.
            if (m_last_printed != 0) {
                const char32_t ch = m_last_printed;
                const int room = m_pending_wrap ? 0 : m_cols - x;
                // The count comes from the server and may be huge, so it is cut to the columns
                // left: 50 at column 70 of 80 becomes 10. With a wrap pending no column is left
                // and nothing is printed.
                const int times = qMin(n, room);
                if (times <= 0) break;
                if (ch >= 0x20 && ch < 0x7f) {
                    const QByteArray run(times, static_cast<char>(ch));
                    _place_ascii(run.constData(), run.size());
                } else {
                    for (int i = 0; i < times; ++i) _place(ch);
                }
            }
            break;
        case 'c':
            if (csi.value_at(0, 0) == 0) _reply("\x1b[?1;2c");
            break;
        case 'd':
            m_pending_wrap = false;
            _move_to_origin(x, n - 1);
            break;
        case 'e':
            m_pending_wrap = false;
            m_cursor.setY(qMin(m_rows - 1, y + n));
            break;
        case 'g': {
            const int how = csi.value_at(0, 0);
            if (how == 0) m_tab_stops[x] = false;
            if (how == 3) std::fill(m_tab_stops.begin(), m_tab_stops.end(), false);
            break;
        }
        case 'h':
        case 'l':
            _set_mode(csi, csi.final == 'h');
            break;
        case 'm':
            _sgr(csi);
            break;
        case 'n':
            if (csi.value_at(0, 0) == 5) _reply("\x1b[0n");
            if (csi.value_at(0, 0) == 6) {
                const int row = m_modes.origin ? y - m_top : y;
                _reply("\x1b[" + QByteArray::number(row + 1) + ';' + QByteArray::number(x + 1) +
                       "R");
            }
            break;
        case 'r': {
            const int top = csi.count_at(0, 1) - 1;
            const int bottom = qMin(csi.count_at(1, m_rows), m_rows) - 1;
            // A region needs at least two rows; anything smaller is ignored and the old margins
            // stay. On 24 rows, CSI 5 ; 30 r gives rows 4 to 23 counted from 0, as the bottom is
            // cut to the screen. A region that is accepted also sends the cursor home.
            if (top < bottom) {
                m_top = top;
                m_bottom = bottom;
                _move_to_origin(0, 0);
            }
            break;
        }
        case 's':
            _save_cursor();
            break;
        case 'u':
            _restore_cursor();
            break;
        default:
            break;  // window operations and the rest: nothing
    }
}

void TerminalEmulator::_set_mode(const TerminalParser::Csi& csi, bool on) {
    for (int i = 0; i < csi.count; ++i) {
        if (csi.params[i] == 4) m_modes.insert = on;
        if (csi.params[i] == 20) m_modes.newline = on;
    }
}

void TerminalEmulator::_set_private_mode(int mode, bool on) {
    switch (mode) {
        case 1:
            m_modes.app_cursor = on;
            break;
        case 5:
            // Compared before the mode changes, so setting it to what it already is does not
            // repaint the screen.
            if (m_modes.reverse != on) _damage_all();
            m_modes.reverse = on;
            break;
        case 6:
            // Set before the move, as _move_to_origin() reads it: switching the mode on takes the
            // cursor to the top margin, switching it off to row 0.
            m_modes.origin = on;
            _move_to_origin(0, 0);
            break;
        case 7:
            m_modes.autowrap = on;
            if (!on) m_pending_wrap = false;
            break;
        case 12:
            m_cursor_blink = on;
            break;
        case 25:
            m_modes.cursor_visible = on;
            _damage(m_cursor.y());
            break;
        case 47:
            _switch_screen(on, false);
            break;
        case 1047:
            // 1047 clears the alternate screen on the way out, 47 leaves its text for the next
            // visit, and 1049 clears it on the way in.
            if (!on && m_alternate)
                for (int r = 0; r < m_rows; ++r) _clear_row(m_alt_rows[r], 0, m_cols);
            _switch_screen(on, false);
            break;
        case 1049:
            // _save_cursor() and _restore_cursor() pick their slot by m_alternate. The save
            // therefore comes before the switch and the restore after the switch back, so both use
            // the main screen's slot. The checks make a repeated request do nothing: a second "on"
            // would clear the program's screen, and a second "off" would bring back an old cursor.
            if (on && !m_alternate) {
                _save_cursor();
                _switch_screen(true, true);
            } else if (!on && m_alternate) {
                _switch_screen(false, false);
                _restore_cursor();
            }
            break;
        case 1000:
            // Switching any of the three modes off ends mouse reporting, whichever of them was on.
            m_mouse = on ? MouseClick : MouseNone;
            break;
        case 1002:
            m_mouse = on ? MouseDrag : MouseNone;
            break;
        case 1003:
            m_mouse = on ? MouseMove : MouseNone;
            break;
        case 1004:
            m_modes.focus = on;
            break;
        case 1006:
            m_modes.sgr_mouse = on;
            break;
        case 2004:
            m_modes.bracketed_paste = on;
            break;
        default:
            break;
    }
}

void TerminalEmulator::_switch_screen(bool alternate, bool clear_alternate) {
    if (alternate == m_alternate) return;
    m_alternate = alternate;
    if (alternate && clear_alternate) {
        // _clear_row() fills with the pen's background, so the pen is put to its default for the
        // clearing and given back after it. Otherwise a colour in use on the main screen would
        // tint the whole alternate screen.
        const TerminalAttributes pen = m_pen;
        m_pen = TerminalAttributes();
        for (int r = 0; r < m_rows; ++r) _clear_row(m_alt_rows[r], 0, m_cols);
        m_pen = pen;
    }
    _damage_all();
}

// Works through the parameters from left to right, each changing the pen that later text is
// written with. A parameter and the sub-parameters tied to it by colons form one group: 4:3 is one
// group with subs = 1, while 4;3 is two groups, underline and italic. No parameter at all counts
// as a single 0.
void TerminalEmulator::_sgr(const TerminalParser::Csi& csi) {
    using A = TerminalAttributes;
    // A reset of the look leaves the text in the link it is in.
    const quint16 link = m_pen.link;
    if (csi.count == 0) {
        m_pen = A();
        m_pen.link = link;
        return;
    }
    for (int i = 0; i < csi.count; ++i) {
        const int p = csi.params[i] < 0 ? 0 : csi.params[i];
        // Sub-parameters after this one (the colon forms).
        int end = i + 1;
        while (end < csi.count && csi.sub[end]) ++end;
        const int subs = end - i - 1;
        switch (p) {
            case 0:
                m_pen = A();
                m_pen.link = link;
                break;
            case 1:
                _set_flag(m_pen, A::Bold, true);
                break;
            case 2:
                _set_flag(m_pen, A::Dim, true);
                break;
            case 3:
                _set_flag(m_pen, A::Italic, true);
                break;
            case 4: {
                // A plain 4 means style 1. The old style is cleared first, as only one can hold at
                // a time, so 4:0 ends with no underline and 4:3 with Underline and UnderlineCurly
                // set.
                const int style = subs > 0 ? qMax(0, csi.params[i + 1]) : 1;
                m_pen.flags &= ~(A::Underline | A::kUnderlineStyles);
                if (style == 1) m_pen.flags |= A::Underline;
                if (style == 2) m_pen.flags |= A::Underline | A::UnderlineDouble;
                if (style == 3) m_pen.flags |= A::Underline | A::UnderlineCurly;
                if (style == 4) m_pen.flags |= A::Underline | A::UnderlineDotted;
                if (style == 5) m_pen.flags |= A::Underline | A::UnderlineDashed;
                break;
            }
            case 5:
            case 6:
                _set_flag(m_pen, A::Blink, true);
                break;
            case 7:
                _set_flag(m_pen, A::Inverse, true);
                break;
            case 8:
                _set_flag(m_pen, A::Conceal, true);
                break;
            case 9:
                _set_flag(m_pen, A::Strike, true);
                break;
            case 21:
                m_pen.flags &= ~A::kUnderlineStyles;
                m_pen.flags |= A::Underline | A::UnderlineDouble;
                break;
            case 22:
                // Bold and dim are set by separate codes but share this one to end them.
                m_pen.flags &= ~(A::Bold | A::Dim);
                break;
            case 23:
                _set_flag(m_pen, A::Italic, false);
                break;
            case 24:
                m_pen.flags &= ~(A::Underline | A::kUnderlineStyles);
                break;
            case 25:
                _set_flag(m_pen, A::Blink, false);
                break;
            case 27:
                _set_flag(m_pen, A::Inverse, false);
                break;
            case 28:
                _set_flag(m_pen, A::Conceal, false);
                break;
            case 29:
                _set_flag(m_pen, A::Strike, false);
                break;
            case 39:
                m_pen.foreground = 0;
                break;
            case 49:
                m_pen.background = 0;
                break;
            case 53:
                _set_flag(m_pen, A::Overline, true);
                break;
            case 55:
                _set_flag(m_pen, A::Overline, false);
                break;
            case 38:
            case 48:
            case 58: {
                // A colour is a kind (kIndexed or kRgb) joined with its number; 0 is the default
                // colour, as 39 and 49 set it. valid is kept apart from the value, so a malformed
                // colour leaves the pen as it was.
                quint32 colour = 0;
                bool valid = false;
                if (subs > 0) {
                    // 38:5:n, 38:2:r:g:b or 38:2:space:r:g:b
                    const int* v = csi.params + i + 1;
                    if (v[0] == 5 && subs >= 2 && v[1] >= 0 && v[1] < 256) {
                        colour = A::kIndexed | quint32(v[1]);
                        valid = true;
                    } else if (v[0] == 2 && subs >= 4) {
                        // With five or more sub-parameters a colour space field stands before the
                        // red value. 38:2::10:20:30 has five, so red is v[2]; 38:2:10:20:30 has
                        // four, so red is v[1]. An empty field is negative and is bound to 0.
                        const int* rgb = v + (subs >= 5 ? 2 : 1);
                        colour = A::kRgb | (quint32(qBound(0, rgb[0], 255)) << 16) |
                                 (quint32(qBound(0, rgb[1], 255)) << 8) |
                                 quint32(qBound(0, rgb[2], 255));
                        valid = true;
                    }
                    i = end - 1;
                } else if (i + 1 < csi.count) {
                    // In the semicolon form the colour is spread over the parameters that follow,
                    // and i has to move past them: the 1 in 38;5;1 is a palette index and would
                    // otherwise be read as bold. An index out of range is passed over as well,
                    // with the pen left alone.
                    const int kind = csi.params[i + 1];
                    if (kind == 5 && i + 2 < csi.count) {
                        const int index = csi.params[i + 2];
                        if (index >= 0 && index < 256) {
                            colour = A::kIndexed | quint32(index);
                            valid = true;
                        }
                        i += 2;
                    } else if (kind == 2 && i + 4 < csi.count) {
                        colour = A::kRgb | (quint32(qBound(0, csi.params[i + 2], 255)) << 16) |
                                 (quint32(qBound(0, csi.params[i + 3], 255)) << 8) |
                                 quint32(qBound(0, csi.params[i + 4], 255));
                        valid = true;
                        i += 4;
                    } else {
                        // A form not understood: the rest cannot be read safely.
                        return;
                    }
                }
                // The underline colour (58) is read and not kept.
                if (valid && p == 38) m_pen.foreground = colour;
                if (valid && p == 48) m_pen.background = colour;
                break;
            }
            case 59:
                break;
            default:
                // The bright colours are palette entries 8 to 15: 91 gives 91 - 90 + 8 = 9.
                if (p >= 30 && p <= 37)
                    m_pen.foreground = A::kIndexed | quint32(p - 30);
                else if (p >= 40 && p <= 47)
                    m_pen.background = A::kIndexed | quint32(p - 40);
                else if (p >= 90 && p <= 97)
                    m_pen.foreground = A::kIndexed | quint32(p - 90 + 8);
                else if (p >= 100 && p <= 107)
                    m_pen.background = A::kIndexed | quint32(p - 100 + 8);
                break;
        }
        // Sub-parameters of anything else are skipped.
        i = qMax(i, end - 1);
    }
}

// ---- cursor ----

void TerminalEmulator::_move_to(int col, int row) {
    m_pending_wrap = false;
    m_cursor = QPoint(qBound(0, col, m_cols - 1), qBound(0, row, m_rows - 1));
}

void TerminalEmulator::_move_to_origin(int col, int row) {
    if (!m_modes.origin) return _move_to(col, row);
    m_pending_wrap = false;
    // The row counts from the top margin and cannot leave the region: with margins 4 and 9, row 2
    // lands on 6 and row 20 on 9.
    m_cursor = QPoint(qBound(0, col, m_cols - 1), qBound(m_top, m_top + row, m_bottom));
}

// Each screen has its own slot, so a program that saves the cursor on the alternate screen does
// not overwrite the main screen's. The pen is saved with its link.
void TerminalEmulator::_save_cursor() {
    SavedCursor& saved = m_alternate ? m_saved_alternate : m_saved_main;
    saved.position = m_cursor;
    saved.pen = m_pen;
    saved.pending_wrap = m_pending_wrap;
    saved.origin = m_modes.origin;
    saved.g0_graphics = m_g0_graphics;
    saved.g1_graphics = m_g1_graphics;
    saved.shifted = m_shifted;
}

void TerminalEmulator::_restore_cursor() {
    const SavedCursor& saved = m_alternate ? m_saved_alternate : m_saved_main;
    m_cursor = QPoint(qBound(0, saved.position.x(), m_cols - 1),
                      qBound(0, saved.position.y(), m_rows - 1));
    m_pen = saved.pen;
    // Waiting to wrap has a meaning only with autowrap on, and that mode is not part of what was
    // saved: it may have been switched off since.
    m_pending_wrap = saved.pending_wrap && m_modes.autowrap;
    m_modes.origin = saved.origin;
    m_g0_graphics = saved.g0_graphics;
    m_g1_graphics = saved.g1_graphics;
    m_shifted = saved.shifted;
}

// Puts back what changes how text is printed: margins, pen, character sets, saved cursors and some
// of the modes. The text, the cursor's position, the tab stops, the mouse mode and modes such as
// bracketed paste stay; _full_reset() goes on to those.
void TerminalEmulator::_soft_reset() {
    m_modes.insert = false;
    m_modes.origin = false;
    m_modes.autowrap = true;
    m_modes.app_cursor = false;
    m_modes.app_keypad = false;
    m_modes.cursor_visible = true;
    m_top = 0;
    m_bottom = m_rows - 1;
    m_pen = TerminalAttributes();
    m_g0_graphics = m_g1_graphics = m_shifted = false;
    m_saved_main = m_saved_alternate = SavedCursor();
    m_pending_wrap = false;
}

void TerminalEmulator::_full_reset() {
    _switch_screen(false, false);
    _soft_reset();
    m_modes = Modes();
    m_mouse = MouseNone;
    m_cursor_shape = CursorBlock;
    m_cursor_blink = false;
    m_last_printed = 0;
    _reset_tab_stops();
    // Both screens are emptied directly with default cells, not through _clear_row(), which works
    // on part of a row and keeps account of the pen. The scrollback, the title and the links are
    // left as they are.
    for (Screen* screen : {&m_rows_main, &m_alt_rows})
        for (Row& row : screen->rows) {
            std::fill(row.cells.begin(), row.cells.end(), Cell());
            row.marks.clear();
            row.used = 0;
            row.wrapped = false;
        }
    m_cursor = QPoint(0, 0);
    _damage_all();
}

// ---- lines and scrolling ----

void TerminalEmulator::_index() {
    const int y = m_cursor.y();
    // Only a cursor on the bottom margin scrolls the region. Below the region the cursor moves
    // down to the last row and stays there, and nothing scrolls.
    if (y == m_bottom)
        _scroll_up(m_top, m_bottom, 1);
    else if (y < m_rows - 1)
        m_cursor.setY(y + 1);
}

void TerminalEmulator::_reverse_index() {
    const int y = m_cursor.y();
    if (y == m_top)
        _scroll_down(m_top, m_bottom, 1);
    else if (y > 0)
        m_cursor.setY(y - 1);
}

void TerminalEmulator::_line_feed() {
    // A line ended by the server is not a wrapped one.
    _screen()[m_cursor.y()].wrapped = false;
    m_pending_wrap = false;
    _index();
    if (m_modes.newline) m_cursor.setX(0);
}

// Moves the region's rows up by count, which is bound to between 1 and the region's height. Rows
// to be kept are packed into the scrollback before anything moves, the topmost first, because
// their storage is reused for the blank rows at the bottom.
void TerminalEmulator::_scroll_up(int top, int bottom, int count, bool keep) {
    Screen& screen = _screen();
    const int height = bottom - top + 1;
    if (height <= 0) return;
    count = qBound(1, count, height);
    const bool whole = top == 0 && bottom == m_rows - 1;
    // Lines leaving the top of the main screen are kept, also from a region
    // that starts there (xterm and tmux alike).
    if (keep && top == 0 && !m_alternate)
        for (int r = 0; r < count; ++r) _push_line(screen[r]);
    // Scrolling the whole screen moves no row: the rows form a ring, and shifting its start
    // renumbers them, so the old top rows become the bottom ones. With 24 rows, first at 23 and a
    // count of 1, first becomes 24 and goes back to 0.
    if (whole) {
        // count is at most the screen's height: no division needed.
        screen.first += count;
        if (screen.first >= m_rows) screen.first -= m_rows;
    } else {
        // Whole rows change places. With rows A B C D and a count of 1 the steps are B A C D, B C
        // A D and B C D A, so the rows to be blanked end up at the bottom of the region.
        for (int r = top; r + count <= bottom; ++r) std::swap(screen[r], screen[r + count]);
    }
    for (int r = bottom - count + 1; r <= bottom; ++r) {
        _clear_row(screen[r], 0, m_cols);
        screen[r].wrapped = false;
    }
    if (whole)
        _damage_all();
    else
        for (int r = top; r <= bottom; ++r) _damage(r);
}

void TerminalEmulator::_scroll_down(int top, int bottom, int count) {
    Screen& screen = _screen();
    const int height = bottom - top + 1;
    if (height <= 0) return;
    count = qBound(1, count, height);
    if (top == 0 && bottom == m_rows - 1) {
        // The ring turns the other way. m_rows is added before the subtraction to keep the value
        // from going below zero: first 0, 24 rows and a count of 1 give 23.
        screen.first = (screen.first + m_rows - count) % m_rows;
    } else {
        for (int r = bottom; r - count >= top; --r) std::swap(screen[r], screen[r - count]);
    }
    for (int r = top; r < top + count; ++r) {
        _clear_row(screen[r], 0, m_cols);
        screen[r].wrapped = false;
    }
    if (top == 0 && bottom == m_rows - 1)
        _damage_all();
    else
        for (int r = top; r <= bottom; ++r) _damage(r);
}

void TerminalEmulator::_insert_lines(int count) {
    const int y = m_cursor.y();
    // Outside the margins the sequence does nothing. Inside, the part from the cursor's row to the
    // bottom margin is scrolled like a region of its own, so the rows above the cursor stay.
    if (y < m_top || y > m_bottom) return;
    m_pending_wrap = false;
    m_cursor.setX(0);
    // Lines pushed out at the bottom of the region are gone.
    _scroll_down(y, m_bottom, count);
}

void TerminalEmulator::_delete_lines(int count) {
    const int y = m_cursor.y();
    if (y < m_top || y > m_bottom) return;
    m_pending_wrap = false;
    m_cursor.setX(0);
    // Deleted lines never go to the scrollback.
    _scroll_up(y, m_bottom, count, false);
}

void TerminalEmulator::_insert_cells(int count) {
    const int x = m_cursor.x();
    const int y = m_cursor.y();
    Row& row = _screen()[y];
    // Bound to the cells between the cursor and the edge, so that the ranges moved and filled
    // below stay inside the row.
    count = qBound(1, count, m_cols - x);
    m_pending_wrap = false;
    // Inserting inside a wide character blanks it; at its left half the
    // whole character moves on.
    _split_wide(row, x);
    // A wide character pushed half over the edge goes.
    const int last_kept = m_cols - count - 1;
    if (last_kept >= x && row.cells[last_kept].ch != Cell::kWideTail && last_kept + 1 < m_cols &&
        row.cells[last_kept + 1].ch == Cell::kWideTail)
        row.cells[last_kept] = _blank();
    // The ranges overlap, so the copy runs from the right end. With 10 columns, x at 3 and a count
    // of 2, cells 3 to 7 go to 5 to 9, and 3 and 4 are then blanked.
    std::move_backward(row.cells.begin() + x, row.cells.end() - count, row.cells.end());
    if (!row.marks.empty()) {
        // Marks are keyed by column, so the map is built again with the new columns; those pushed
        // past the edge are dropped.
        std::map<int, QString> moved;
        for (auto& mark : row.marks) {
            if (mark.first < x)
                moved.insert(mark);
            else if (mark.first + count < m_cols)
                moved[mark.first + count] = mark.second;
        }
        row.marks.swap(moved);
    }
    const Cell blank = _blank();
    std::fill(row.cells.begin() + x, row.cells.begin() + x + count, blank);
    row.used = qMin(m_cols, qMax(row.used + count, x + count));
    _damage(y);
}

void TerminalEmulator::_delete_cells(int count) {
    const int x = m_cursor.x();
    const int y = m_cursor.y();
    Row& row = _screen()[y];
    count = qBound(1, count, m_cols - x);
    m_pending_wrap = false;
    // A wide character cut by either edge of what goes is blanked.
    _split_wide(row, x);
    if (x + count < m_cols) _split_wide(row, x + count);
    // With 10 columns, x at 3 and a count of 2, cells 5 to 9 move to 3 to 7, and 8 and 9 become
    // blanks.
    std::move(row.cells.begin() + x + count, row.cells.end(), row.cells.begin() + x);
    if (!row.marks.empty()) {
        std::map<int, QString> moved;
        for (auto& mark : row.marks) {
            if (mark.first < x)
                moved.insert(mark);
            else if (mark.first >= x + count)
                moved[mark.first - count] = mark.second;
        }
        row.marks.swap(moved);
    }
    const Cell blank = _blank();
    std::fill(row.cells.end() - count, row.cells.end(), blank);
    // used may stay larger than needed, which costs only time. Coloured blanks at the end of the
    // row have to lie below it, though, or _pack_into() would leave them out and a later
    // _clear_row() would not reset them.
    if (blank.attributes != TerminalAttributes()) row.used = m_cols;
    _damage(y);
}

void TerminalEmulator::_erase_display(int how) {
    const int y = m_cursor.y();
    Screen& screen = _screen();
    m_pending_wrap = false;
    // 0 erases from the cursor to the end and 1 from the start to the cursor; both leave the
    // cursor's own row to _erase_line(), which cuts it at the right column. 2 erases all rows. The
    // cursor does not move, and the erased rows are not put into the scrollback.
    switch (how) {
        case 0:
            _erase_line(0);
            for (int r = y + 1; r < m_rows; ++r) {
                _clear_row(screen[r], 0, m_cols);
                screen[r].wrapped = false;
                _damage(r);
            }
            break;
        case 1:
            for (int r = 0; r < y; ++r) {
                _clear_row(screen[r], 0, m_cols);
                screen[r].wrapped = false;
                _damage(r);
            }
            _erase_line(1);
            break;
        case 2:
            for (int r = 0; r < m_rows; ++r) {
                _clear_row(screen[r], 0, m_cols);
                screen[r].wrapped = false;
            }
            _damage_all();
            break;
        case 3:
            // The saved lines: `clear` asks for this.
            clear_scrollback();
            break;
        default:
            break;
    }
}

void TerminalEmulator::_erase_line(int how) {
    const int x = m_cursor.x();
    const int y = m_cursor.y();
    Row& row = _screen()[y];
    m_pending_wrap = false;
    if (how == 0) {
        _clear_row(row, x, m_cols);
        row.wrapped = false;
    } else if (how == 1) {
        // The cell under the cursor goes too, hence x + 1. The end of the row stays, so the
        // wrapped flag stays as well.
        _clear_row(row, 0, x + 1);
    } else if (how == 2) {
        _clear_row(row, 0, m_cols);
        row.wrapped = false;
    }
    _damage(y);
}

void TerminalEmulator::_tab(int count) {
    // Each step goes to the next stop, or to the last column when there is none; a tab does not
    // wrap. With stops every 8 columns, column 3 goes to 8, and column 75 of 80 goes to 79.
    int x = m_cursor.x();
    for (int i = 0; i < count && x < m_cols - 1; ++i) {
        ++x;
        while (x < m_cols - 1 && !m_tab_stops[x]) ++x;
    }
    m_cursor.setX(x);
}

void TerminalEmulator::_back_tab(int count) {
    int x = m_cursor.x();
    m_pending_wrap = false;
    // Each step first leaves the present column, so a cursor standing on the stop at 16 goes to 8
    // and not nowhere.
    for (int i = 0; i < count && x > 0; ++i) {
        --x;
        while (x > 0 && !m_tab_stops[x]) --x;
    }
    m_cursor.setX(x);
}

void TerminalEmulator::_reset_tab_stops() {
    m_tab_stops.assign(m_cols, false);
    for (int c = 8; c < m_cols; c += 8) m_tab_stops[c] = true;
}

// ---- size ----

void TerminalEmulator::resize(int rows, int cols) {
    // The rows are rebuilt while m_rows and m_cols still hold the old size, as _resize_main()
    // works at the old width; the members change only afterwards. Height comes first and width
    // second, and the rewrap is skipped when the width is the same. In the end the margins span
    // the whole screen and everything is to be repainted.
    if (rows < 1 || cols < 1 || (rows == m_rows && cols == m_cols)) return;
    _flush_print();
    // The alternate screen is cut or padded; the main one rewraps, with the
    // cursor kept for it while the alternate screen is up.
    _resize_simple(m_alt_rows, rows, cols, m_alternate);
    // While the alternate screen is up, the main screen's cursor is the saved one. It is passed by
    // reference and moves with its rows, so leaving the alternate screen through 1049 puts the
    // cursor back on the same text.
    QPoint& cursor = m_alternate ? m_saved_main.position : m_cursor;
    bool& pending = m_alternate ? m_saved_main.pending_wrap : m_pending_wrap;
    cursor = QPoint(qBound(0, cursor.x(), m_cols - 1), qBound(0, cursor.y(), m_rows - 1));
    _resize_main(rows, cursor);
    if (cols != m_cols) _reflow(cols, cursor, pending);
    // On the alternate screen a cursor waiting to wrap still waits at the new
    // edge, or stands one past the old one on a wider screen.
    if (m_alternate && m_pending_wrap && cols > m_cols) {
        m_cursor.setX(m_cols);
        m_pending_wrap = false;
    }
    m_rows = rows;
    m_cols = cols;
    m_top = 0;
    m_bottom = rows - 1;
    std::vector<bool> stops(cols, false);
    // Stops on old columns are kept as they are, set or cleared; new columns get one at every
    // multiple of 8. Going from 80 to 100 columns adds 80, 88 and 96.
    for (int c = 0; c < cols; ++c)
        stops[c] =
            c < static_cast<int>(m_tab_stops.size()) ? m_tab_stops[c] : (c % 8 == 0 && c > 0);
    m_tab_stops.swap(stops);
    for (SavedCursor* saved : {&m_saved_main, &m_saved_alternate})
        saved->position = QPoint(qBound(0, saved->position.x(), cols - 1),
                                 qBound(0, saved->position.y(), rows - 1));
    m_cursor = QPoint(qBound(0, m_cursor.x(), cols - 1), qBound(0, m_cursor.y(), rows - 1));
    m_damage.assign(rows, false);
    _damage_all();
}

void TerminalEmulator::_resize_simple(Screen& screen, int rows, int cols, bool current) {
    // The code below takes a row's place in the list for its place on the screen, so the ring is
    // put straight first.
    screen.normalize();
    std::vector<Row>& list = screen.rows;
    const int old_rows = static_cast<int>(list.size());
    if (rows < old_rows) {
        int excess = old_rows - rows;
        // Rows below the cursor go first, then the top ones.
        const int cursor_row = current ? m_cursor.y() : old_rows - 1;
        while (excess > 0 && static_cast<int>(list.size()) - 1 > cursor_row) {
            list.pop_back();
            --excess;
        }
        if (excess > 0) {
            list.erase(list.begin(), list.begin() + excess);
            if (current) m_cursor.ry() -= excess;
        }
    }
    list.resize(rows);
    for (Row& row : list) {
        // A wide character whose right half the new edge cuts off goes.
        if (cols < static_cast<int>(row.cells.size()) && row.cells[cols].ch == Cell::kWideTail)
            row.cells[cols - 1] = Cell();
        row.cells.resize(cols);
        row.used = qMin(row.used, cols);
        row.marks.erase(row.marks.lower_bound(cols), row.marks.end());
        if (static_cast<int>(row.cells.size()) < cols) row.wrapped = false;
    }
}

// The main screen to a new height at the old width. Shorter: the rows below
// the cursor go first, whatever they hold, then the top ones to the
// scrollback. Taller: lines come back from the scrollback, then blank rows
// are added at the bottom.
void TerminalEmulator::_resize_main(int rows, QPoint& cursor) {
    Screen& screen = m_rows_main;
    screen.normalize();
    std::vector<Row>& list = screen.rows;
    const int old_rows = static_cast<int>(list.size());
    if (rows < old_rows) {
        int excess = old_rows - rows;
        // Behind the alternate screen the cursor kept may be an old one (47
        // and 1047 keep none): no text below it goes.
        int keep = cursor.y();
        for (int r = old_rows - 1; m_alternate && r > keep; --r)
            if (list[r].used > 0) keep = r;
        // From 24 to 20 rows with the cursor on row 22: one row lies below it and goes, the top
        // three are pushed to the scrollback, and the cursor ends on row 19.
        const int below = qMin(excess, old_rows - 1 - keep);
        list.resize(old_rows - below);
        excess -= below;
        for (int r = 0; r < excess; ++r) _push_line(list[r]);
        list.erase(list.begin(), list.begin() + excess);
        // A kept cursor above the text kept stays on the screen.
        cursor.setY(qMax(0, cursor.y() - excess));
    } else if (rows > old_rows) {
        const int pulled = qMin(rows - old_rows, m_scrollback.rows());
        std::vector<Row> back(pulled);
        // Lines come back newest first, so the list is filled from its end to keep them in reading
        // order.
        for (int i = pulled - 1; i >= 0; --i) {
            Row row = _unpack(m_scrollback.pop_row());
            if (m_cols < static_cast<int>(row.cells.size()) &&
                row.cells[m_cols].ch == Cell::kWideTail)
                row.cells[m_cols - 1] = Cell();
            row.cells.resize(m_cols);
            row.used = qMin(row.used, m_cols);
            row.marks.erase(row.marks.lower_bound(m_cols), row.marks.end());
            back[i] = std::move(row);
        }
        // m_pushed counts the lines that have left the screen, so those that came back are taken
        // off again. If they leave once more they get the same numbers.
        m_pushed -= static_cast<quint64>(pulled);
        list.insert(list.begin(), std::make_move_iterator(back.begin()),
                    std::make_move_iterator(back.end()));
        cursor.ry() += pulled;
        while (static_cast<int>(list.size()) < rows) {
            Row blank;
            blank.cells.assign(m_cols, Cell());
            list.push_back(std::move(blank));
        }
    }
}

// Reverses _pack_into(): a Narrow run gives one cell for each character, a Wide run a head and a
// tail for each, and a Cluster is one character whose further code points become its marks. Blank
// cells inside a line were packed as spaces and come back as such.
TerminalEmulator::Row TerminalEmulator::_unpack(const TerminalLine& line) const {
    Row row;
    row.wrapped = line.wrapped;
    row.cells.reserve(line.cells());
    for (const TerminalRun& run : line.runs) {
        const QString text = line.text.mid(run.text_start, run.text_length);
        if (run.kind == TerminalRun::Cluster) {
            const QVector<uint> points = text.toUcs4();
            const int col = static_cast<int>(row.cells.size());
            row.cells.push_back(Cell{points.isEmpty() ? 0 : points[0], run.attributes});
            for (int i = 1; i < run.cells; ++i)
                row.cells.push_back(Cell{Cell::kWideTail, run.attributes});
            if (points.size() > 1)
                row.marks[col] = QString::fromUcs4(points.constData() + 1, points.size() - 1);
            continue;
        }
        for (const QChar c : text) {
            row.cells.push_back(Cell{c.unicode(), run.attributes});
            if (run.kind == TerminalRun::Wide)
                row.cells.push_back(Cell{Cell::kWideTail, run.attributes});
        }
    }
    row.used = static_cast<int>(row.cells.size());
    return row;
}

// Rewraps the main screen and the scrollback to a new width, as the text
// would have wrapped had it been printed at that width. The cursor keeps its
// place in its line's text; past the end of the text (or waiting to wrap) it
// goes to the end of the line. A screen whose text reaches the bottom row
// keeps it there: the lines the text outgrows go to the scrollback, and lines
// come back from it when the text takes fewer rows. Any other screen keeps
// its top line while the blank rows below the text can take what it grows
// by. The cursor stays on the screen: text below it that no longer fits goes.
void TerminalEmulator::_reflow(int cols, QPoint& cursor, bool& pending) {
    // Works in four steps: the newest scrollback lines and the screen's rows are gathered in old,
    // joined into whole lines by their wrapped flags, laid out again into wrapped_rows, and then a
    // top row is chosen. What lies above it goes to the scrollback, and what does not fit below it
    // is dropped.
    Screen& screen = m_rows_main;
    screen.normalize();
    const int rows = screen.size();
    // The scrollback is cut into rows at the new width when looked at; only
    // its newest lines, enough to fill the screen again, are rewrapped with
    // the screen, as its top row may go on from them or they may come back.
    const int kept = m_scrollback.rows();
    m_scrollback.set_width(cols);
    const int dropped = m_scrollback.take_dropped();
    std::vector<TerminalLine> tail = m_scrollback.take_tail(rows);
    const int untouched = m_scrollback.rows();

    std::vector<Row> old;
    old.reserve(tail.size() + rows);
    for (const TerminalLine& line : tail) old.push_back(_unpack(line));
    tail.clear();
    // The scrollback's lines come first in old, so history is also the index of the screen's old
    // top row, and the cursor's row is counted from it.
    const int history = static_cast<int>(old.size());
    // last becomes the lowest row with text, but no row above the cursor's. Blank rows under it
    // are not carried over; the screen is filled up with new ones at the end.
    int last = cursor.y();
    for (int r = rows - 1; r > last; --r)
        if (screen[r].used > 0) {
            last = r;
            break;
        }
    const bool filled = last == rows - 1;
    for (int r = 0; r <= last; ++r) old.push_back(std::move(screen[r]));
    const int cursor_index = history + cursor.y();
    const bool cursor_at_end = pending || cursor.x() >= old[cursor_index].used;

    // Logical lines, each rewrapped at the new width.
    std::vector<Row> wrapped_rows;
    int new_cursor_row = 0;
    int new_cursor_col = 0;
    int anchor_row = 0;
    for (int first = 0; first < static_cast<int>(old.size());) {
        int end = first;
        while (end < static_cast<int>(old.size()) - 1 && old[end].wrapped) ++end;
        const bool has_cursor = cursor_index >= first && cursor_index <= end;
        // The anchor is the first cell of the screen's old top row. Where it lands after the
        // rewrap is the new top for a screen whose text did not reach the bottom.
        const bool has_anchor = history >= first && history <= end;
        // Join the rows of the line; where the cursor and the screen's top
        // are, as cell offsets.
        std::vector<Cell> cells;
        std::map<int, QString> marks;
        int cursor_offset = -1;
        int anchor_offset = -1;
        for (int r = first; r <= end; ++r) {
            Row& row = old[r];
            // Only used cells are joined. A row that wrapped one column early, because a wide
            // character did not fit, has no gap put into the middle of the line if that last
            // column was never written.
            const int take = qMin(row.used, static_cast<int>(row.cells.size()));
            if (r == cursor_index && !cursor_at_end)
                cursor_offset = static_cast<int>(cells.size()) + cursor.x();
            if (r == history) anchor_offset = static_cast<int>(cells.size());
            for (const auto& mark : row.marks)
                if (mark.first < take)
                    marks[static_cast<int>(cells.size()) + mark.first] = mark.second;
            cells.insert(cells.end(), row.cells.begin(), row.cells.begin() + take);
        }
        // Trailing default blanks of the last row are not text.
        int length = static_cast<int>(cells.size());
        if (cursor_offset > 0 && cursor_offset < length &&
            cells[cursor_offset].ch == Cell::kWideTail)
            --cursor_offset;
        while (length > 0 && cells[length - 1].ch == 0 &&
               cells[length - 1].attributes == TerminalAttributes() && !marks.count(length - 1))
            --length;
        // Lay it out again.
        Row current;
        current.cells.assign(cols, Cell());
        int col = 0;
        // Ends the row being built. One that ends inside a line is flagged as wrapped, so the next
        // change of width can join it again; the line's last row is not. 100 narrow cells at 40
        // columns give rows of 40, 40 and 20, the first two flagged.
        auto finish = [&](bool wraps) {
            current.wrapped = wraps;
            current.used = col;
            wrapped_rows.push_back(std::move(current));
            current = Row();
            current.cells.assign(cols, Cell());
            col = 0;
        };
        bool anchored = false;
        for (int i = 0; i < length; ++i) {
            const Cell& cell = cells[i];
            if (cell.ch == Cell::kWideTail) continue;
            const bool wide = i + 1 < length && cells[i + 1].ch == Cell::kWideTail;
            const int width = wide ? 2 : 1;
            if (wide && cols < 2) continue;
            // Checked before a character is placed and not after, so a line that just fills its
            // last row gets no empty row behind it, and a wide character that would be cut moves
            // down whole.
            if (col + width > cols) finish(true);
            if (i == cursor_offset) {
                new_cursor_row = static_cast<int>(wrapped_rows.size());
                new_cursor_col = col;
            }
            if (has_anchor && !anchored && i >= anchor_offset) {
                anchor_row = static_cast<int>(wrapped_rows.size());
                anchored = true;
            }
            current.cells[col] = cell;
            if (wide) current.cells[col + 1] = cells[i + 1];
            const auto mark = marks.find(i);
            if (mark != marks.end()) current.marks[col] = mark->second;
            col += width;
        }
        if (has_cursor && (cursor_at_end || cursor_offset >= length)) {
            // At the end of the text, or as far past it as it was.
            new_cursor_row = static_cast<int>(wrapped_rows.size());
            // col can equal cols here, when the text just fills the row. The cursor then counts as
            // waiting to wrap, which is set at the end from this value.
            new_cursor_col = cursor_at_end ? col : qMin(col + (cursor_offset - length), cols - 1);
        }
        if (has_anchor && !anchored) anchor_row = static_cast<int>(wrapped_rows.size());
        // Runs for a line without text as well, so an empty line keeps its row.
        finish(false);
        first = end + 1;
    }
    const int total = static_cast<int>(wrapped_rows.size());

    int top = filled ? total - rows : anchor_row;
    // With 30 rows of text on a screen of 24, the top is row 6 or later, so the end of the text
    // fits. If the cursor is above that row, the next step moves the top up to the cursor, and
    // rows at the end are cut instead.
    top = qMax(top, total - rows);
    top = qBound(0, qMin(top, new_cursor_row), total);
    // The first row kept keeps its number; rows the new width dropped over
    // the limit count as pushed and gone.
    m_pushed = m_pushed - static_cast<quint64>(kept) + static_cast<quint64>(dropped) +
               static_cast<quint64>(untouched);
    // Comes after m_pushed is corrected, as _push_line() counts on from it.
    for (int r = 0; r < top; ++r) _push_line(wrapped_rows[r]);
    screen.rows.clear();
    for (int r = top; r < total && r < top + rows; ++r)
        screen.rows.push_back(std::move(wrapped_rows[r]));
    while (static_cast<int>(screen.rows.size()) < rows) {
        Row blank;
        blank.cells.assign(cols, Cell());
        screen.rows.push_back(std::move(blank));
    }
    screen.first = 0;
    // One past the last column: the next character wraps first.
    pending = new_cursor_col >= cols;
    cursor = QPoint(qMin(new_cursor_col, cols - 1), new_cursor_row - top);
}

TerminalEmulator::Cell TerminalEmulator::_blank() const {
    // Erased cells take the background colour only.
    Cell cell;
    cell.attributes.background = m_pen.background;
    return cell;
}

// Blanks the columns from "from" up to, but not including, "to". Both are bound to the row, and an
// empty range changes nothing.
void TerminalEmulator::_clear_row(Row& row, int from, int to) {
    from = qBound(0, from, m_cols);
    to = qBound(from, to, m_cols);
    if (from >= to) return;
    // The halves of a wide character the edges cut go with it.
    if (from > 0 && row.cells[from].ch == Cell::kWideTail) row.cells[from - 1] = Cell();
    if (to < m_cols && row.cells[to].ch == Cell::kWideTail) row.cells[to] = Cell();
    const Cell blank = _blank();
    // Coloured blanks have to be written in full and raise used. Default ones are needed only
    // below it: with used at 30, clearing 10 to 80 writes 20 cells and lowers used to 10, while
    // clearing 10 to 20 leaves it at 30, as text follows.
    if (blank.attributes != TerminalAttributes()) {
        std::fill(row.cells.begin() + from, row.cells.begin() + to, blank);
        row.used = qMax(row.used, to);
    } else {
        // Past `used` the cells are such blanks already.
        std::fill(row.cells.begin() + from, row.cells.begin() + qMax(from, qMin(to, row.used)),
                  blank);
        if (to >= row.used) row.used = qMin(row.used, from);
    }
    if (!row.marks.empty()) row.marks.erase(row.marks.lower_bound(from), row.marks.lower_bound(to));
}

// For edits that pull a row apart at col: a wide character lying across that border loses both
// halves and its marks. If its head is at col there is nothing to do, as both halves move
// together.
void TerminalEmulator::_split_wide(Row& row, int col) {
    if (col <= 0 || col >= m_cols || row.cells[col].ch != Cell::kWideTail) return;
    row.cells[col - 1].ch = 0;
    row.marks.erase(col - 1);
    row.cells[col].ch = 0;
}

void TerminalEmulator::_damage(int row) {
    // Once everything is marked, single rows add nothing, and take_damage() does not read their
    // flags.
    if (m_all_damaged || row < 0 || row >= m_rows) return;
    m_damage[row] = true;
    m_any_damage = true;
}

void TerminalEmulator::_damage_all() {
    m_all_damaged = true;
    m_any_damage = true;
}

std::vector<bool> TerminalEmulator::take_damage() {
    // Starts with every row marked or none. If only single rows were marked, their flags are
    // swapped in. The state is then reset to the present height, so a change is reported once.
    std::vector<bool> damage(m_rows, m_all_damaged);
    if (!m_all_damaged) damage.swap(m_damage);
    m_damage.assign(m_rows, false);
    m_any_damage = false;
    m_all_damaged = false;
    return damage;
}

TerminalLine TerminalEmulator::_pack(const Row& row) const {
    TerminalLine line;
    _pack_into(row, line);
    return line;
}

// Into a line whose storage is reused (the scrollback's oldest).
void TerminalEmulator::_pack_into(const Row& row, TerminalLine& line) const {
    // Packs the cells into one text and a list of runs, each a stretch of cells of one kind and
    // look that points into the text. A row's narrow start is written by a short loop of its own,
    // and the loop over the columns does the rest.
    const Cell* cells = row.cells.data();
    int end = qMin(row.used, static_cast<int>(row.cells.size()));
    const bool marked = !row.marks.empty();
    // Trailing erased cells of the default look are not kept. Written spaces
    // are text, and a row that wraps keeps every cell: a new width rewraps
    // its line from them.
    while (end > 0 && !row.wrapped && cells[end - 1].ch == 0 &&
           cells[end - 1].attributes == TerminalAttributes() &&
           (!marked || row.marks.count(end - 1) == 0))
        --end;
    line.wrapped = row.wrapped;
    line.runs.clear();
    if (end == 0) {
        line.text.resize(0);
        return;
    }
    // Most rows start with narrow characters of one look, and many are
    // nothing else: those are written as they are checked. A row whose last
    // cell has the first one's look is likely such a row and gets a text of
    // just its length; any other the room the rest may need (a new line's
    // storage is then allocated once).
    int capacity = 2 * end;
    if (marked)
        for (const auto& mark : row.marks) capacity += mark.second.size();
    const bool narrow_start =
        !marked && cells[0].ch <= 0xFFFF && (end == 1 || cells[1].ch != Cell::kWideTail);
    const TerminalAttributes looks = cells[0].attributes;
    const bool likely_one_look =
        narrow_start && cells[end - 1].ch <= 0xFFFF && cells[end - 1].attributes == looks;
    line.text.resize(likely_one_look ? end : capacity);
    QChar* out = line.text.data();
    int first_col = 0;
    if (narrow_start) {
        while (first_col < end && cells[first_col].ch <= 0xFFFF &&
               cells[first_col].attributes == looks) {
            const char32_t ch = cells[first_col].ch;
            out[first_col] = QChar(static_cast<ushort>(ch == 0 ? ' ' : ch));
            ++first_col;
        }
        // Stopped at a tail: the character before it is wide, not narrow.
        if (first_col < end && cells[first_col].ch == Cell::kWideTail) --first_col;
    }
    if (first_col < end && likely_one_look) {
        // The row was not of one look after all. resize() keeps what is written so far but may
        // move it, so the pointer has to be fetched again.
        line.text.resize(capacity);
        out = line.text.data();
    }
    // The runs are gathered in storage kept from line to line and copied in
    // at the end, so a new line's list is allocated once, at its size.
    std::vector<TerminalRun>& runs = m_pack_runs;
    runs.clear();
    TerminalRun* run = nullptr;
    int n = first_col;
    if (first_col > 0) {
        TerminalRun first;
        first.cells = static_cast<quint16>(first_col);
        first.text_length = first_col;
        first.attributes = looks;
        // Getting here means the last cell had the first one's look, so the text was made exactly
        // end long and needs no cutting.
        if (first_col == end) {
            line.runs.append(first);
            return;
        }
        runs.push_back(first);
        run = &runs.back();
    }
    for (int col = first_col; col < end; ++col) {
        // Rows with marks skip both quick loops, as any of their cells may need a Cluster run of
        // its own.
        if (run != nullptr && run->kind == TerminalRun::Narrow && !marked) {
            // The common case: more narrow characters of the same look. A
            // wide character's tail (and anything outside the BMP) stops it.
            const TerminalAttributes looks = run->attributes;
            const Cell* p = cells + col;
            const Cell* const stop = cells + end;
            QChar* o = out + n;
            while (p < stop && p->ch <= 0xFFFF && p->attributes == looks) {
                *o++ = QChar(static_cast<ushort>(p->ch == 0 ? ' ' : p->ch));
                ++p;
            }
            // Stopped at a tail: the character before it is wide, not narrow.
            if (p < stop && p->ch == Cell::kWideTail && p > cells + col) {
                --p;
                --o;
            }
            // May be 0. The cell the quick loop stopped at is handled by the general code below,
            // which starts a new run for it where needed.
            const int taken = static_cast<int>(p - (cells + col));
            run->cells = static_cast<quint16>(run->cells + taken);
            run->text_length += taken;
            n += taken;
            col += taken;
            if (col >= end) break;
        } else if (run != nullptr && run->kind == TerminalRun::Wide && !marked) {
            // More wide characters of the same look (East Asian text): a
            // head and its tail at a time.
            const TerminalAttributes looks = run->attributes;
            const Cell* p = cells + col;
            const Cell* const stop = cells + end;
            QChar* o = out + n;
            while (p + 1 < stop && p->ch <= 0xFFFF && p[1].ch == Cell::kWideTail &&
                   p->attributes == looks) {
                *o++ = QChar(static_cast<ushort>(p->ch));
                p += 2;
            }
            const int taken = static_cast<int>(p - (cells + col)) / 2;
            run->cells = static_cast<quint16>(run->cells + 2 * taken);
            run->text_length += taken;
            n += taken;
            col += 2 * taken;
            if (col >= end) break;
        }
        const Cell& cell = cells[col];
        char32_t ch = cell.ch;
        if (ch == Cell::kWideTail) {
            // The right half of the character before; alone it is a blank.
            if (col > 0 && cells[col - 1].ch != Cell::kWideTail) continue;
            ch = ' ';
        } else if (ch == 0) {
            ch = ' ';
        }
        const bool head_of_wide = col + 1 < end && cells[col + 1].ch == Cell::kWideTail;
        const auto marks = marked ? row.marks.find(col) : row.marks.end();
        const bool has_marks = marked && marks != row.marks.end();
        TerminalRun::Kind kind = head_of_wide ? TerminalRun::Wide : TerminalRun::Narrow;
        // Such a character has a run to itself and is never extended, because its number of text
        // units no longer tells how many cells it takes. In the other two kinds each character is
        // one unit.
        if (has_marks || ch > 0xFFFF) kind = TerminalRun::Cluster;
        const int start = n;
        if (ch > 0xFFFF) {
            out[n++] = QChar(QChar::highSurrogate(ch));
            out[n++] = QChar(QChar::lowSurrogate(ch));
        } else {
            out[n++] = QChar(static_cast<ushort>(ch));
        }
        if (has_marks) {
            const QString& text = marks->second;
            std::copy(text.constBegin(), text.constEnd(), out + n);
            n += text.size();
        }
        const int cells_taken = head_of_wide ? 2 : 1;
        if (kind != TerminalRun::Cluster && run != nullptr && run->kind == kind &&
            run->attributes == cell.attributes) {
            run->cells += cells_taken;
            run->text_length += 1;
            continue;
        }
        TerminalRun next;
        next.column = static_cast<quint16>(col);
        next.cells = static_cast<quint16>(cells_taken);
        next.text_start = start;
        next.text_length = n - start;
        next.kind = kind;
        next.attributes = cell.attributes;
        runs.push_back(next);
        // push_back() may move the list's storage, so the pointer is taken anew.
        run = &runs.back();
    }
    // The text was sized for the worst case; n is what was really written.
    line.text.truncate(n);
    line.runs.reserve(static_cast<int>(runs.size()));
    for (const TerminalRun& taken : runs) line.runs.append(taken);
}

// Counts a line also when the limit is 0, so m_pushed tells how many lines have left the screen
// and not how many are kept. The row is packed straight into the scrollback's slot, which has to
// be filled before commit().
void TerminalEmulator::_push_line(const Row& row) {
    ++m_pushed;
    if (m_scrollback_limit == 0) return;
    _pack_into(row, m_scrollback.push_slot());
    m_scrollback.commit();
}

TerminalLine TerminalEmulator::screen_line(int row) const {
    if (row < 0 || row >= m_rows) return TerminalLine();
    return _pack(_screen()[row]);
}

QString TerminalEmulator::line_text(int row) const {
    QString text = screen_line(row).text;
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    return text;
}

QString TerminalEmulator::screen_text() const {
    QStringList lines;
    for (int row = 0; row < m_rows; ++row) lines << line_text(row);
    return lines.join(QLatin1Char('\n'));
}

// ---- input ----

bool TerminalEmulator::key_press(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                 bool num_lock) {
    TerminalKeys::Modes modes;
    modes.app_cursor = m_modes.app_cursor;
    modes.app_keypad = m_modes.app_keypad;
    modes.num_lock = num_lock;
    const QByteArray bytes = TerminalKeys::encode(key, modifiers, text, modes);
    // An empty encoding means the key sends nothing: the caller gets false, and m_output is as
    // before.
    if (bytes.isEmpty()) return false;
    m_output.append(bytes);
    return true;
}

void TerminalEmulator::send_text(const QString& text) {
    m_output.append(text.toUtf8());
}

void TerminalEmulator::paste(const QString& text) {
    QString body = PasteText::sanitize(text);
    // A pasted line break is Enter, as typed.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    // Done after "\r\n" has become a single "\r"; the other way round, each such line break would
    // turn into two Enters.
    body.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    // The markers go around the text after it has been sanitized and encoded on its own. They tell
    // the program that what lies between was pasted and not typed.
    if (m_modes.bracketed_paste) m_output.append("\x1b[200~");
    m_output.append(body.toUtf8());
    if (m_modes.bracketed_paste) m_output.append("\x1b[201~");
}

// button is 0 for a move, 1 to 3 for the buttons and 4 upwards for the wheel; row and col count
// from 0 and are bound to the screen. m_mouse_button remembers the button held down, as a move
// does not say which one it is.
void TerminalEmulator::mouse(int row, int col, int button, bool pressed,
                             Qt::KeyboardModifiers modifiers) {
    if (m_mouse == MouseNone) return;
    row = qBound(0, row, m_rows - 1);
    col = qBound(0, col, m_cols - 1);
    int code = 0;
    bool motion = false;
    if (button == 0) {
        // A move: reported while a button is held (drag) or always (move).
        if (m_mouse == MouseClick || (m_mouse == MouseDrag && m_mouse_button == 0)) return;
        // A move carries the button held, or 3 for none. With the 32 for motion added below,
        // dragging with button 1 gives 32, the same with Ctrl gives 48, and a move without a
        // button gives 35.
        code = m_mouse_button == 0 ? 3 : m_mouse_button - 1;
        motion = true;
    } else if (button >= 4) {
        // The wheel has no release to report; its steps are sent as presses, 64 for button 4 and
        // 65 for button 5.
        if (!pressed) return;
        code = 64 + (button - 4);
    } else {
        code = button - 1;
        m_mouse_button = pressed ? button : 0;
    }
    if (modifiers & Qt::ShiftModifier) code += 4;
    if (modifiers & Qt::AltModifier) code += 8;
    if (modifiers & Qt::ControlModifier) code += 16;
    if (motion) code += 32;
    if (m_modes.sgr_mouse) {
        // The last letter tells a press or move (M) from a release (m), so a release can still
        // name its button, which the older form below cannot.
        m_output.append("\x1b[<" + QByteArray::number(code) + ';' + QByteArray::number(col + 1) +
                        ';' + QByteArray::number(row + 1) + (pressed || motion ? 'M' : 'm'));
        return;
    }
    // The old encoding: a release is button 3, and positions past 223 cannot be told.
    if (!pressed && !motion && button < 4) code = (code & ~3) | 3;
    m_output.append("\x1b[M");
    // Each value is one byte with 32 added: pressing button 1 in the top left cell sends 32, 33,
    // 33. 223 + 32 = 255 is the most a byte holds, so positions beyond it are sent as 223.
    m_output.append(static_cast<char>(32 + code));
    m_output.append(static_cast<char>(32 + qMin(col + 1, 223)));
    m_output.append(static_cast<char>(32 + qMin(row + 1, 223)));
}

void TerminalEmulator::focus_changed(bool focused) {
    // Sent only after the program has asked for it with mode 1004; otherwise the bytes would reach
    // it as if they had been typed.
    if (m_modes.focus) m_output.append(focused ? "\x1b[I" : "\x1b[O");
}

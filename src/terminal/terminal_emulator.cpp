#include "terminal/terminal_emulator.h"

#include <vterm.h>

#include <QStringList>
#include <algorithm>

namespace {

quint32 _packed_colour(const VTermColor& colour, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return 0;
    if (VTERM_COLOR_IS_INDEXED(&colour)) return TerminalAttributes::kIndexed | colour.indexed.idx;
    return TerminalAttributes::kRgb | (quint32(colour.rgb.red) << 16) |
           (quint32(colour.rgb.green) << 8) | colour.rgb.blue;
}

void _set_flag(TerminalAttributes& attributes, quint16 flag, bool on) {
    attributes.flags = on ? (attributes.flags | flag) : (attributes.flags & ~flag);
}

int _modifiers(Qt::KeyboardModifiers modifiers) {
    int mod = VTERM_MOD_NONE;
    if (modifiers & Qt::ShiftModifier) mod |= VTERM_MOD_SHIFT;
    if (modifiers & Qt::AltModifier) mod |= VTERM_MOD_ALT;
    if (modifiers & Qt::ControlModifier) mod |= VTERM_MOD_CTRL;
    return mod;
}

// The control byte Ctrl and a key make (Ctrl+A is 1, Ctrl+[ is Esc), or -1.
int _control_byte(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return key - Qt::Key_A + 1;
    switch (key) {
        case Qt::Key_At:
        case Qt::Key_Space:
        case Qt::Key_2:
            return 0;
        case Qt::Key_BracketLeft:
        case Qt::Key_3:
            return 0x1b;
        case Qt::Key_Backslash:
        case Qt::Key_4:
            return 0x1c;
        case Qt::Key_BracketRight:
        case Qt::Key_5:
            return 0x1d;
        case Qt::Key_AsciiCircum:
        case Qt::Key_6:
            return 0x1e;
        case Qt::Key_Underscore:
        case Qt::Key_Minus:
        case Qt::Key_7:
            return 0x1f;
        case Qt::Key_Question:
        case Qt::Key_8:
            return 0x7f;
        default:
            return -1;
    }
}

bool _vterm_key(int key, VTermKey* out) {
    switch (key) {
        case Qt::Key_Return:
            *out = VTERM_KEY_ENTER;
            return true;
        case Qt::Key_Enter:
            *out = VTERM_KEY_KP_ENTER;
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            *out = VTERM_KEY_TAB;
            return true;
        case Qt::Key_Backspace:
            *out = VTERM_KEY_BACKSPACE;
            return true;
        case Qt::Key_Escape:
            *out = VTERM_KEY_ESCAPE;
            return true;
        case Qt::Key_Up:
            *out = VTERM_KEY_UP;
            return true;
        case Qt::Key_Down:
            *out = VTERM_KEY_DOWN;
            return true;
        case Qt::Key_Left:
            *out = VTERM_KEY_LEFT;
            return true;
        case Qt::Key_Right:
            *out = VTERM_KEY_RIGHT;
            return true;
        case Qt::Key_Insert:
            *out = VTERM_KEY_INS;
            return true;
        case Qt::Key_Delete:
            *out = VTERM_KEY_DEL;
            return true;
        case Qt::Key_Home:
            *out = VTERM_KEY_HOME;
            return true;
        case Qt::Key_End:
            *out = VTERM_KEY_END;
            return true;
        case Qt::Key_PageUp:
            *out = VTERM_KEY_PAGEUP;
            return true;
        case Qt::Key_PageDown:
            *out = VTERM_KEY_PAGEDOWN;
            return true;
        default:
            break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
        *out = static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
        return true;
    }
    return false;
}

}  // namespace

int TerminalLine::column_of(int position) const {
    for (const TerminalRun& run : runs) {
        if (position >= run.text_start + run.text_length) continue;
        const int offset = position - run.text_start;
        if (run.kind == TerminalRun::Narrow) return run.column + offset;
        if (run.kind == TerminalRun::Wide) return run.column + 2 * offset;
        return run.column;
    }
    return cells();
}

int TerminalLine::position_of(int column) const {
    for (const TerminalRun& run : runs) {
        if (column >= run.column + run.cells) continue;
        const int offset = qMax(0, column - run.column);
        if (run.kind == TerminalRun::Narrow) return run.text_start + offset;
        if (run.kind == TerminalRun::Wide) return run.text_start + offset / 2;
        return run.text_start;
    }
    return text.size();
}

// The core's callbacks, with the emulator as their user data.
struct TerminalEmulatorCallbacks {
    static TerminalEmulator* self(void* user) { return static_cast<TerminalEmulator*>(user); }

    static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        TerminalEmulator* e = self(user);
        if (pos.row < 0 || pos.row >= e->m_rows || pos.col < 0 || pos.col >= e->m_cols) return 1;
        TerminalEmulator::Row& row = e->_screen()[pos.row];
        const int width = qBound(1, info->width, 2);
        e->_fix_wide(row, pos.col);
        if (width == 2 && pos.col + 1 < e->m_cols) e->_fix_wide(row, pos.col + 1);
        char32_t ch = info->chars[0];
        // Never a surrogate or the tail marker: they would break the text.
        if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) ch = 0xFFFD;
        TerminalEmulator::Cell& cell = row.cells[pos.col];
        row.used = qMax(row.used, qMin(pos.col + width, e->m_cols));
        cell.ch = ch;
        cell.attributes = e->m_pen;
        if (!row.marks.empty()) row.marks.erase(pos.col);
        if (info->chars[0] != 0 && info->chars[1] != 0) {
            QString marks;
            for (int k = 1; k < VTERM_MAX_CHARS_PER_CELL && info->chars[k] != 0; ++k) {
                const char32_t mark = info->chars[k];
                if ((mark >= 0xD800 && mark <= 0xDFFF) || mark > 0x10FFFF) continue;
                marks += QString::fromUcs4(&mark, 1);
            }
            if (!marks.isEmpty()) row.marks[pos.col] = marks;
        }
        if (width == 2 && pos.col + 1 < e->m_cols) {
            TerminalEmulator::Cell& tail = row.cells[pos.col + 1];
            tail.ch = TerminalEmulator::Cell::kWideTail;
            tail.attributes = e->m_pen;
            if (!row.marks.empty()) row.marks.erase(pos.col + 1);
        }
        e->_damage(pos.row);
        return 1;
    }

    static int movecursor(VTermPos pos, VTermPos old, int visible, void* user) {
        TerminalEmulator* e = self(user);
        e->m_cursor = QPoint(pos.col, pos.row);
        e->m_cursor_visible = visible != 0;
        e->_damage(old.row);
        e->_damage(pos.row);
        return 1;
    }

    static int scrollrect(VTermRect rect, int downward, int rightward, void* user) {
        TerminalEmulator* e = self(user);
        // Whole rows moving up or down: swapped, not copied. Anything else
        // the core does with moverect and erase.
        if (rightward != 0 || rect.start_col != 0 || rect.end_col != e->m_cols) return 0;
        TerminalEmulator::Screen& screen = e->_screen();
        const int top = qBound(0, rect.start_row, e->m_rows);
        const int bottom = qBound(top, rect.end_row, e->m_rows);
        const int height = bottom - top;
        if (height == 0) return 1;
        const int count = qMin(qAbs(downward), height);
        if (downward > 0) {
            if (top == 0 && !e->m_alternate)
                for (int r = 0; r < count; ++r) e->_push_line(screen[r]);
            if (height == e->m_rows) {
                screen.first = (screen.first + count) % e->m_rows;
            } else {
                for (int r = top; r + count < bottom; ++r) std::swap(screen[r], screen[r + count]);
            }
            for (int r = bottom - count; r < bottom; ++r) e->_clear_row(screen[r], 0, e->m_cols);
        } else if (downward < 0) {
            if (height == e->m_rows) {
                screen.first = (screen.first + e->m_rows - count) % e->m_rows;
            } else {
                for (int r = bottom - 1; r - count >= top; --r)
                    std::swap(screen[r], screen[r - count]);
            }
            for (int r = top; r < top + count; ++r) e->_clear_row(screen[r], 0, e->m_cols);
        }
        if (height == e->m_rows)
            e->_damage_all();
        else
            for (int r = top; r < bottom; ++r) e->_damage(r);
        return 1;
    }

    static int moverect(VTermRect dest, VTermRect src, void* user) {
        TerminalEmulator* e = self(user);
        TerminalEmulator::Screen& screen = e->_screen();
        const int height = src.end_row - src.start_row;
        const int width = src.end_col - src.start_col;
        if (height <= 0 || width <= 0) return 1;
        // Copied out first: the two may overlap.
        std::vector<TerminalEmulator::Row> copy(height);
        for (int r = 0; r < height; ++r) {
            const TerminalEmulator::Row& from = screen[src.start_row + r];
            copy[r].cells.assign(from.cells.begin() + src.start_col,
                                 from.cells.begin() + src.end_col);
            for (const auto& mark : from.marks)
                if (mark.first >= src.start_col && mark.first < src.end_col)
                    copy[r].marks[mark.first - src.start_col] = mark.second;
        }
        for (int r = 0; r < height; ++r) {
            TerminalEmulator::Row& to = screen[dest.start_row + r];
            std::copy(copy[r].cells.begin(), copy[r].cells.end(),
                      to.cells.begin() + dest.start_col);
            for (auto it = to.marks.begin(); it != to.marks.end();) {
                if (it->first >= dest.start_col && it->first < dest.start_col + width)
                    it = to.marks.erase(it);
                else
                    ++it;
            }
            for (const auto& mark : copy[r].marks)
                to.marks[mark.first + dest.start_col] = mark.second;
            to.used = qMax(to.used, dest.end_col);
            e->_damage(dest.start_row + r);
        }
        return 1;
    }

    static int erase(VTermRect rect, int /*selective*/, void* user) {
        TerminalEmulator* e = self(user);
        TerminalEmulator::Screen& screen = e->_screen();
        for (int r = qMax(0, rect.start_row); r < qMin(rect.end_row, e->m_rows); ++r) {
            e->_clear_row(screen[r], rect.start_col, rect.end_col);
            e->_damage(r);
        }
        return 1;
    }

    static int initpen(void* user) {
        self(user)->m_pen = TerminalAttributes();
        return 1;
    }

    static int setpenattr(VTermAttr attr, VTermValue* value, void* user) {
        TerminalAttributes& pen = self(user)->m_pen;
        switch (attr) {
            case VTERM_ATTR_BOLD:
                _set_flag(pen, TerminalAttributes::Bold, value->boolean);
                break;
            case VTERM_ATTR_UNDERLINE:
                _set_flag(pen, TerminalAttributes::Underline, value->number != 0);
                break;
            case VTERM_ATTR_ITALIC:
                _set_flag(pen, TerminalAttributes::Italic, value->boolean);
                break;
            case VTERM_ATTR_BLINK:
                _set_flag(pen, TerminalAttributes::Blink, value->boolean);
                break;
            case VTERM_ATTR_REVERSE:
                _set_flag(pen, TerminalAttributes::Inverse, value->boolean);
                break;
            case VTERM_ATTR_STRIKE:
                _set_flag(pen, TerminalAttributes::Strike, value->boolean);
                break;
            case VTERM_ATTR_FOREGROUND:
                pen.foreground = _packed_colour(value->color, true);
                break;
            case VTERM_ATTR_BACKGROUND:
                pen.background = _packed_colour(value->color, false);
                break;
            default:
                break;
        }
        return 1;
    }

    static int settermprop(VTermProp prop, VTermValue* value, void* user) {
        TerminalEmulator* e = self(user);
        switch (prop) {
            case VTERM_PROP_ALTSCREEN: {
                const bool on = value->boolean != 0;
                if (on == e->m_alternate) break;
                e->m_alternate = on;
                if (on)
                    for (TerminalEmulator::Row& row : e->m_alt_rows.rows)
                        e->_clear_row(row, 0, e->m_cols);
                e->_damage_all();
                break;
            }
            case VTERM_PROP_TITLE:
                if (value->string != nullptr) e->m_title = QString::fromUtf8(value->string);
                break;
            case VTERM_PROP_CURSORVISIBLE:
                e->m_cursor_visible = value->boolean != 0;
                e->_damage(e->m_cursor.y());
                break;
            case VTERM_PROP_REVERSE:
                e->m_reverse = value->boolean != 0;
                e->_damage_all();
                break;
            case VTERM_PROP_MOUSE:
                e->m_mouse = static_cast<TerminalEmulator::MouseMode>(
                    qBound(0, value->number, int(TerminalEmulator::MouseMove)));
                break;
            default:
                break;
        }
        return 1;
    }

    static int resize(int rows, int cols, VTermPos* delta, void* user) {
        TerminalEmulator* e = self(user);
        const int old_rows = e->m_rows;
        for (TerminalEmulator::Screen* ring : {&e->m_rows_main, &e->m_alt_rows}) {
            const bool current = ring == &e->_screen();
            ring->normalize();
            std::vector<TerminalEmulator::Row>* screen = &ring->rows;
            if (rows < old_rows) {
                int excess = old_rows - rows;
                // Rows below the cursor go first; then the top ones, to the
                // scrollback when it is the main screen.
                int cursor_row = current ? e->m_cursor.y() : old_rows - 1;
                while (excess > 0 && static_cast<int>(screen->size()) - 1 > cursor_row) {
                    screen->pop_back();
                    --excess;
                }
                if (excess > 0) {
                    if (ring == &e->m_rows_main)
                        for (int r = 0; r < excess; ++r) e->_push_line((*screen)[r]);
                    screen->erase(screen->begin(), screen->begin() + excess);
                    if (current) delta->row = -excess;
                }
            }
            screen->resize(rows);
            for (TerminalEmulator::Row& row : *screen) {
                // A wide character whose right half the new edge cuts off goes.
                if (cols < static_cast<int>(row.cells.size()) &&
                    row.cells[cols].ch == TerminalEmulator::Cell::kWideTail)
                    row.cells[cols - 1] = TerminalEmulator::Cell();
                row.cells.resize(cols);
                row.used = qMin(row.used, cols);
                row.marks.erase(row.marks.lower_bound(cols), row.marks.end());
            }
        }
        e->m_rows = rows;
        e->m_cols = cols;
        e->m_damage.assign(rows, false);
        e->_damage_all();
        return 1;
    }

    static void output(const char* bytes, size_t length, void* user) {
        self(user)->m_output.append(bytes, static_cast<int>(length));
    }
};

namespace {

const VTermStateCallbacks kCallbacks = {
    &TerminalEmulatorCallbacks::putglyph,
    &TerminalEmulatorCallbacks::movecursor,
    &TerminalEmulatorCallbacks::scrollrect,
    &TerminalEmulatorCallbacks::moverect,
    &TerminalEmulatorCallbacks::erase,
    &TerminalEmulatorCallbacks::initpen,
    &TerminalEmulatorCallbacks::setpenattr,
    &TerminalEmulatorCallbacks::settermprop,
    nullptr,  // bell
    &TerminalEmulatorCallbacks::resize,
    nullptr,  // setlineinfo
};

}  // namespace

TerminalEmulator::TerminalEmulator(int rows, int cols, int scrollback_limit)
    : m_rows(qMax(1, rows)), m_cols(qMax(1, cols)), m_scrollback_limit(scrollback_limit) {
    for (Screen* screen : {&m_rows_main, &m_alt_rows}) {
        screen->rows.resize(m_rows);
        for (Row& row : screen->rows) row.cells.resize(m_cols);
    }
    m_damage.assign(m_rows, false);
    m_vt = vterm_new(m_rows, m_cols);
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, &TerminalEmulatorCallbacks::output, this);
    m_state = vterm_obtain_state(m_vt);
    vterm_state_set_callbacks(m_state, &kCallbacks, this);
    vterm_state_reset(m_state, 1);
}

TerminalEmulator::~TerminalEmulator() {
    vterm_free(m_vt);
}

void TerminalEmulator::feed(const QByteArray& bytes) {
    vterm_input_write(m_vt, bytes.constData(), static_cast<size_t>(bytes.size()));
}

QByteArray TerminalEmulator::take_output() {
    QByteArray output;
    output.swap(m_output);
    return output;
}

void TerminalEmulator::resize(int rows, int cols) {
    if (rows < 1 || cols < 1 || (rows == m_rows && cols == m_cols)) return;
    vterm_set_size(m_vt, rows, cols);
    _damage_all();
}

TerminalEmulator::Cell TerminalEmulator::_blank() const {
    Cell cell;
    cell.attributes.foreground = m_pen.foreground;
    cell.attributes.background = m_pen.background;
    return cell;
}

void TerminalEmulator::_clear_row(Row& row, int from, int to) {
    from = qBound(0, from, m_cols);
    to = qBound(from, to, m_cols);
    if (from >= to) return;
    // The halves of a wide character the edges cut go with it.
    if (from > 0 && row.cells[from].ch == Cell::kWideTail) row.cells[from - 1] = Cell();
    if (to < m_cols && row.cells[to].ch == Cell::kWideTail) row.cells[to] = Cell();
    const Cell blank = _blank();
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

void TerminalEmulator::_fix_wide(Row& row, int col) {
    if (col < 0 || col >= m_cols) return;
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

void TerminalEmulator::_damage(int row) {
    if (m_all_damaged || row < 0 || row >= m_rows) return;
    m_damage[row] = true;
    m_any_damage = true;
}

void TerminalEmulator::_damage_all() {
    m_all_damaged = true;
    m_any_damage = true;
}

std::vector<bool> TerminalEmulator::take_damage() {
    std::vector<bool> damage(m_rows, m_all_damaged);
    if (!m_all_damaged) damage.swap(m_damage);
    m_damage.assign(m_rows, false);
    m_any_damage = false;
    m_all_damaged = false;
    return damage;
}

TerminalLine TerminalEmulator::_pack(const Row& row) const {
    const std::vector<Cell>& cells = row.cells;
    int end = qMin(row.used, static_cast<int>(cells.size()));
    // Trailing blanks of the default look are not kept.
    while (end > 0 && (cells[end - 1].ch == 0 || cells[end - 1].ch == ' ') &&
           cells[end - 1].attributes == TerminalAttributes() &&
           (row.marks.empty() || row.marks.count(end - 1) == 0))
        --end;
    TerminalLine line;
    line.text.reserve(end);
    line.runs.reserve(1);
    for (int col = 0; col < end; ++col) {
        const Cell& cell = cells[col];
        const bool head_of_wide = col + 1 < end && cells[col + 1].ch == Cell::kWideTail;
        if (cell.ch == Cell::kWideTail) {
            // The right half of the character before; alone it is a blank.
            if (col > 0 && cells[col - 1].ch != Cell::kWideTail) continue;
        }
        char32_t ch = (cell.ch == 0 || cell.ch == Cell::kWideTail) ? char32_t(' ') : cell.ch;
        const auto marks = row.marks.find(col);
        TerminalRun::Kind kind = head_of_wide ? TerminalRun::Wide : TerminalRun::Narrow;
        if (marks != row.marks.end() || ch > 0xFFFF) kind = TerminalRun::Cluster;
        const int start = line.text.size();
        if (ch > 0xFFFF)
            line.text += QString::fromUcs4(&ch, 1);
        else
            line.text += QChar(static_cast<ushort>(ch));
        if (marks != row.marks.end()) line.text += marks->second;
        const int cells_taken = head_of_wide ? 2 : 1;
        if (kind != TerminalRun::Cluster && !line.runs.isEmpty()) {
            TerminalRun& last = line.runs.last();
            if (last.kind == kind && last.attributes == cell.attributes) {
                last.cells += cells_taken;
                last.text_length += 1;
                continue;
            }
        }
        TerminalRun run;
        run.column = static_cast<quint16>(col);
        run.cells = static_cast<quint16>(cells_taken);
        run.text_start = start;
        run.text_length = line.text.size() - start;
        run.kind = kind;
        run.attributes = cell.attributes;
        line.runs.append(run);
    }
    return line;
}

void TerminalEmulator::_push_line(const Row& row) {
    m_scrollback.push_back(_pack(row));
    ++m_pushed;
    while (static_cast<int>(m_scrollback.size()) > m_scrollback_limit) m_scrollback.pop_front();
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

bool TerminalEmulator::key_press(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    const int mod = _modifiers(modifiers);
    VTermKey vkey = VTERM_KEY_NONE;
    if (key == Qt::Key_Backtab) {
        vterm_keyboard_key(m_vt, VTERM_KEY_TAB, static_cast<VTermModifier>(mod | VTERM_MOD_SHIFT));
        return true;
    }
    // The core answers Ctrl+I, J, M and [ in a form shells ignore: these
    // keys, and every Ctrl+letter, go as the control byte terminals send.
    if ((mod & VTERM_MOD_CTRL) && !(mod & VTERM_MOD_SHIFT)) {
        const int byte = _control_byte(key);
        if (byte >= 0) {
            if (mod & VTERM_MOD_ALT) m_output.append('\x1b');
            m_output.append(static_cast<char>(byte));
            return true;
        }
    }
    if (_vterm_key(key, &vkey)) {
        vterm_keyboard_key(m_vt, vkey, static_cast<VTermModifier>(mod));
        return true;
    }
    if (text.isEmpty()) return false;
    // Printable text only: a control character from the keyboard layout
    // is the key handled above or nothing.
    QString printable;
    for (const QChar c : text)
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f) printable += c;
    if (printable.isEmpty()) return false;
    if (mod & VTERM_MOD_ALT) m_output.append('\x1b');
    m_output.append(printable.toUtf8());
    return true;
}

void TerminalEmulator::send_text(const QString& text) {
    m_output.append(text.toUtf8());
}

void TerminalEmulator::paste(const QString& text) {
    QString body = text;
    // A pasted line break is Enter, as typed.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    body.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    vterm_keyboard_start_paste(m_vt);
    // An end-of-paste marker inside the text must not end the paste early.
    body.remove(QStringLiteral("\x1b[201~"));
    m_output.append(body.toUtf8());
    vterm_keyboard_end_paste(m_vt);
}

void TerminalEmulator::mouse(int row, int col, int button, bool pressed,
                             Qt::KeyboardModifiers modifiers) {
    const auto mod = static_cast<VTermModifier>(_modifiers(modifiers));
    vterm_mouse_move(m_vt, qBound(0, row, m_rows - 1), qBound(0, col, m_cols - 1), mod);
    if (button > 0) vterm_mouse_button(m_vt, button, pressed, mod);
}

#include "terminal/terminal_emulator.h"

#include <vterm.h>

#include <QStringList>
#include <QVector>

namespace {

// A row of cells as text, trailing blanks dropped.
QString _cells_text(const VTermScreenCell* cells, int count) {
    QString text;
    for (int i = 0; i < count; ++i) {
        const VTermScreenCell& cell = cells[i];
        // The cell after a wide character is its right half.
        if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;
        if (cell.chars[0] == 0) {
            text += QLatin1Char(' ');
            continue;
        }
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k) {
            const char32_t code = cell.chars[k];
            text += QString::fromUcs4(&code, 1);
        }
    }
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    return text;
}

}  // namespace

// The core's callbacks, with the emulator as their user data.
struct TerminalEmulatorCallbacks {
    static int sb_pushline(int cols, const VTermScreenCell* cells, void* user) {
        auto* self = static_cast<TerminalEmulator*>(user);
        self->_push_line(_cells_text(cells, cols));
        return 1;
    }

    static int settermprop(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<TerminalEmulator*>(user);
        if (prop == VTERM_PROP_ALTSCREEN) self->m_alternate = value->boolean != 0;
        if (prop == VTERM_PROP_TITLE && value->string != nullptr)
            self->m_title = QString::fromUtf8(value->string);
        return 1;
    }

    static void output(const char* bytes, size_t length, void* user) {
        static_cast<TerminalEmulator*>(user)->m_replies.append(bytes, static_cast<int>(length));
    }
};

namespace {

const VTermScreenCallbacks kCallbacks = {
    nullptr,                                  // damage
    nullptr,                                  // moverect
    nullptr,                                  // movecursor
    &TerminalEmulatorCallbacks::settermprop,  // settermprop
    nullptr,                                  // bell
    nullptr,                                  // resize
    &TerminalEmulatorCallbacks::sb_pushline,  // sb_pushline
    nullptr,                                  // sb_popline
};

}  // namespace

TerminalEmulator::TerminalEmulator(int rows, int cols, int scrollback_limit)
    : m_rows(rows), m_cols(cols), m_scrollback_limit(scrollback_limit) {
    m_vt = vterm_new(rows, cols);
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, &TerminalEmulatorCallbacks::output, this);
    m_screen = vterm_obtain_screen(m_vt);
    vterm_screen_set_callbacks(m_screen, &kCallbacks, this);
    // Whole scrolled regions at a time: per-cell damage makes big writes slow.
    vterm_screen_set_damage_merge(m_screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(m_screen, 1);
    // After the reset: the alternate screen works only when enabled then.
    vterm_screen_enable_altscreen(m_screen, 1);
}

TerminalEmulator::~TerminalEmulator() {
    vterm_free(m_vt);
}

void TerminalEmulator::feed(const QByteArray& bytes) {
    vterm_input_write(m_vt, bytes.constData(), static_cast<size_t>(bytes.size()));
    vterm_screen_flush_damage(m_screen);
}

QByteArray TerminalEmulator::take_replies() {
    QByteArray replies;
    replies.swap(m_replies);
    return replies;
}

void TerminalEmulator::resize(int rows, int cols) {
    if (rows < 1 || cols < 1) return;
    m_rows = rows;
    m_cols = cols;
    vterm_set_size(m_vt, rows, cols);
    vterm_screen_flush_damage(m_screen);
}

QString TerminalEmulator::line_text(int row) const {
    if (row < 0 || row >= m_rows) return QString();
    QVector<VTermScreenCell> cells(m_cols);
    for (int col = 0; col < m_cols; ++col)
        vterm_screen_get_cell(m_screen, VTermPos{row, col}, &cells[col]);
    return _cells_text(cells.constData(), m_cols);
}

QString TerminalEmulator::screen_text() const {
    QStringList lines;
    for (int row = 0; row < m_rows; ++row) lines << line_text(row);
    return lines.join(QLatin1Char('\n'));
}

QPoint TerminalEmulator::cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &pos);
    return QPoint(pos.col, pos.row);
}

void TerminalEmulator::_push_line(QString line) {
    m_scrollback.push_back(std::move(line));
    while (static_cast<int>(m_scrollback.size()) > m_scrollback_limit) m_scrollback.pop_front();
}

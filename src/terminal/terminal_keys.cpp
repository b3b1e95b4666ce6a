#include "terminal/terminal_keys.h"

namespace {

// Keys that send ESC [ x, or ESC [ 1 ; m x with modifiers. Cursor keys send
// ESC O x in application cursor mode; F1 to F4 always do.
struct LetterKey {
    int key;
    char letter;
    bool cursor;
};
const LetterKey k_letter_keys[] = {
    {Qt::Key_Up, 'A', true},    {Qt::Key_Down, 'B', true}, {Qt::Key_Right, 'C', true},
    {Qt::Key_Left, 'D', true},  {Qt::Key_Home, 'H', true}, {Qt::Key_End, 'F', true},
    {Qt::Key_Clear, 'E', true},  // the keypad's 5 with NumLock off
    {Qt::Key_F1, 'P', false},   {Qt::Key_F2, 'Q', false},  {Qt::Key_F3, 'R', false},
    {Qt::Key_F4, 'S', false},
};

// Keys that send ESC [ n ~, or ESC [ n ; m ~ with modifiers. F21 to F35
// follow on from 42.
struct TildeKey {
    int key;
    int number;
};
const TildeKey k_tilde_keys[] = {
    {Qt::Key_Insert, 2}, {Qt::Key_Delete, 3}, {Qt::Key_PageUp, 5}, {Qt::Key_PageDown, 6},
    {Qt::Key_F5, 15},    {Qt::Key_F6, 17},    {Qt::Key_F7, 18},    {Qt::Key_F8, 19},
    {Qt::Key_F9, 20},    {Qt::Key_F10, 21},   {Qt::Key_F11, 23},   {Qt::Key_F12, 24},
    {Qt::Key_F13, 25},   {Qt::Key_F14, 26},   {Qt::Key_F15, 28},   {Qt::Key_F16, 29},
    {Qt::Key_F17, 31},   {Qt::Key_F18, 32},   {Qt::Key_F19, 33},   {Qt::Key_F20, 34},
    {Qt::Key_Menu, 29},
};

int _tilde_number(int key) {
    for (const TildeKey& entry : k_tilde_keys)
        if (entry.key == key) return entry.number;
    if (key >= Qt::Key_F21 && key <= Qt::Key_F35) return 42 + (key - Qt::Key_F21);
    return 0;
}

// xterm's modifier parameter: 1, plus 1 for Shift, 2 for Alt, 4 for Ctrl.
int _parameter(Qt::KeyboardModifiers modifiers) {
    return 1 + (modifiers & Qt::ShiftModifier ? 1 : 0) + (modifiers & Qt::AltModifier ? 2 : 0) +
           (modifiers & Qt::ControlModifier ? 4 : 0);
}

// The final of ESC O x for a keypad character in application keypad mode:
// on the DEC keypad it is the character plus 0x40 (Enter is M, 0 is p, + is
// k), or 0 for none.
char _keypad_letter(const QString& typed) {
    if (typed.size() != 1) return 0;
    const ushort c = typed.at(0).unicode();
    if (c == '\r' || (c >= '*' && c <= '9')) return static_cast<char>(c + 0x40);
    return 0;
}

// The byte Ctrl makes with a key's character, as X11 makes it (Ctrl+A is 1,
// Ctrl+Space and Ctrl+2 NUL, Ctrl+3 to Ctrl+7 ESC to 0x1f, Ctrl+8 DEL,
// Ctrl+/ 0x1f) and xterm adds Ctrl+? as DEL; -1 for a key Ctrl leaves alone.
// Qt names a letter key by its capital, which gives the same byte.
int _control_byte(int key) {
    if (key == '?' || key == '8') return 0x7f;
    if ((key >= '@' && key < 0x7f) || key == ' ') return key & 0x1f;
    if (key == '2') return 0;
    if (key >= '3' && key <= '7') return key - '3' + 0x1b;
    if (key == '/') return 0x1f;
    return -1;
}

}  // namespace

QByteArray TerminalKeys::encode(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                const Modes& modes) {
    const int parameter = _parameter(modifiers);
    const QByteArray modifier = parameter > 1 ? QByteArray::number(parameter) : QByteArray();
    const QByteArray esc_prefix = modifiers & Qt::AltModifier ? QByteArray("\x1b") : QByteArray();

    // The keypad's characters and Enter. Alt adds no ESC to them.
    if (modifiers & Qt::KeypadModifier || key == Qt::Key_Enter) {
        const QString typed = key == Qt::Key_Enter ? QStringLiteral("\r") : text;
        if (!typed.isEmpty()) {
            const char letter = _keypad_letter(typed);
            if (modes.app_keypad && !modes.num_lock && letter) return "\x1bO" + modifier + letter;
            return typed.toUtf8();
        }
        // Without NumLock the keypad's keys are the cursor and editing keys.
    }

    for (const LetterKey& entry : k_letter_keys) {
        if (entry.key != key) continue;
        if (parameter > 1) return "\x1b[1;" + modifier + entry.letter;
        const bool ss3 = !entry.cursor || modes.app_cursor;
        return (ss3 ? QByteArray("\x1bO") : QByteArray("\x1b[")) + entry.letter;
    }
    if (const int number = _tilde_number(key)) {
        QByteArray bytes = "\x1b[" + QByteArray::number(number);
        if (parameter > 1) bytes += ';' + modifier;
        return bytes + '~';
    }

    // Shift and Ctrl change none of these but Backspace; Alt puts ESC before
    // them. Backtab is ESC [ Z whatever is held with it.
    switch (key) {
        case Qt::Key_Backtab:
            return "\x1b[Z";
        case Qt::Key_Tab:
            if (modifiers & Qt::ShiftModifier) return "\x1b[Z";
            return esc_prefix + '\t';
        case Qt::Key_Backspace:
            // DEL; Ctrl turns it round to BS.
            return esc_prefix + (modifiers & Qt::ControlModifier ? '\x08' : '\x7f');
        case Qt::Key_Return:
            return esc_prefix + '\r';
        case Qt::Key_Escape:
            return esc_prefix + '\x1b';
        default:
            break;
    }

    if (modifiers & Qt::ControlModifier) {
        const int byte = _control_byte(key);
        if (byte >= 0) return esc_prefix + static_cast<char>(byte);
    }
    // Whatever else types text sends it, AltGr's characters and the Linefeed
    // key's LF among them.
    if (text.isEmpty()) return QByteArray();
    return esc_prefix + text.toUtf8();
}

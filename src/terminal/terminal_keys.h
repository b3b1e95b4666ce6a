#pragma once

#include <QByteArray>
#include <QString>
#include <Qt>

// The bytes a key sends, as xterm sends them with its default resources and
// Alt sending ESC before the key (metaSendsEscape): tables of keys and rules
// for the modifiers, with the modes the application chose.
// tests/data/xterm_keys.tsv holds xterm's bytes for each key beside what Qt
// reports for it.
namespace TerminalKeys {

struct Modes {
    bool app_cursor = false;  // DECCKM: cursor keys as ESC O A
    bool app_keypad = false;  // DECKPAM: keypad operators and Enter as ESC O x
    // The keyboard's NumLock: while it is on, the keypad sends its characters
    // even in application keypad mode, as in xterm.
    bool num_lock = true;
};

// Empty when the key sends nothing. The keypad's keys come with
// Qt::KeypadModifier, as Qt reports them.
QByteArray encode(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                  const Modes& modes);

}  // namespace TerminalKeys

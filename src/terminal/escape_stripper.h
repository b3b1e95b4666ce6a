#pragma once

#include <QString>

// Removes escape and control sequences from terminal output, keeping its text
// and line breaks: CSI sequences with any parameters and intermediates (ESC [
// or U+009B), OSC strings up to BEL or ST, DCS, SOS, PM and APC strings up to
// ST (ESC \ or U+009C), two-byte and intermediate ESC sequences, every other
// C0 control but tab, line feed and carriage return, DEL and the C1 controls.
// CAN and SUB end a sequence, ESC starts a new one, and a character that
// cannot belong to a sequence (text beyond ASCII) ends it and is kept, as
// does a line break ending any sequence or string (unlike a terminal: a
// broken sequence, or a string opened by binary output, never eats the start
// of the next line). The states are the DEC ANSI parser's, without their
// actions.
//
// Output comes in chunks that may cut a sequence anywhere: strip() carries the
// state (never the text) over to the next chunk, so neither half leaks. A
// sequence, or a string, that never ends is cut after kMaxSequence characters
// and what follows is text again.
//
// With set_keep_line_edits(true) (a session log, which follows how a line was
// edited) strip() also keeps backspaces, and each erase-in-line sequence (CSI
// K with no parameter, 0, 1 or 2) as "\x1b[K", "\x1b[1K" or "\x1b[2K",
// emitted whole once its final character has come: no other ESC is ever left.
class EscapeStripper {
public:
    static constexpr int kMaxSequence = 4096;

    void set_keep_line_edits(bool on) { m_keep_line_edits = on; }

    // The next chunk of a stream.
    QString strip(const QString& chunk);
    // Forgets a sequence left unfinished (a new stream).
    void reset();
    // text on its own; a sequence it leaves unfinished is dropped.
    static QString strip_all(const QString& text);

private:
    enum class State { Ground, Escape, EscapeIntermediate, Csi, String, OscString };

    // Feeds c; appends it to out when it is text.
    void _feed(QChar c, QString* out);
    void _enter(State state);
    // One more character of the current sequence, counted against
    // kMaxSequence: false once past it (back to text).
    bool _within_bound();
    // The state a C1 control (U+0080 to U+009F) leads to.
    static State _after_c1(ushort u);

    State m_state = State::Ground;
    int m_length = 0;  // characters of the current sequence
    bool m_keep_line_edits = false;
    // A CSI sequence's parameter while it can still be that of an erase in
    // line (0 to 2, no other character): -1 once it cannot.
    int m_erase_parameter = 0;
};

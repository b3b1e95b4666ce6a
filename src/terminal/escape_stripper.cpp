#include "terminal/escape_stripper.h"

namespace {

constexpr ushort kBel = 0x07;
constexpr ushort kCan = 0x18;
constexpr ushort kSub = 0x1a;
constexpr ushort kEsc = 0x1b;
constexpr ushort kDel = 0x7f;

bool is_line_control(ushort u) {
    return u == '\t' || u == '\n' || u == '\r';
}

bool is_c1(ushort u) {
    return u >= 0x80 && u <= 0x9f;
}

// Text that needs no work at all.
bool is_plain(const QString& text) {
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u < 0x20 && !is_line_control(u)) || (u >= kDel && u <= 0x9f)) return false;
    }
    return true;
}

}  // namespace

void EscapeStripper::reset() {
    m_state = State::Ground;
    m_length = 0;
}

QString EscapeStripper::strip_all(const QString& text) {
    if (is_plain(text)) return text;
    EscapeStripper stripper;
    return stripper.strip(text);
}

QString EscapeStripper::strip(const QString& chunk) {
    if (m_state == State::Ground && is_plain(chunk)) return chunk;
    QString out;
    out.reserve(chunk.size());
    for (const QChar c : chunk) _feed(c, &out);
    return out;
}

void EscapeStripper::_enter(State state) {
    m_state = state;
    m_length = 0;
    m_erase_parameter = 0;
}

bool EscapeStripper::_within_bound() {
    if (++m_length <= kMaxSequence) return true;
    reset();
    return false;
}

void EscapeStripper::_feed(QChar c, QString* out) {
    const ushort u = c.unicode();
    // The same in every state: ESC starts a sequence, CAN and SUB end one, DEL
    // is nothing, and each C1 control stands for an ESC sequence.
    if (u == kEsc) return _enter(State::Escape);
    if (u == kCan || u == kSub) return reset();
    if (u == kDel) return;
    if (is_c1(u)) return _enter(_after_c1(u));

    if (m_state == State::String || m_state == State::OscString) {
        // A string's controls belong to it; BEL also ends an OSC string, and
        // a line break ends any string and stays (unlike a terminal: no
        // title, link or request holds one, and a string opened by binary
        // output never hides the lines after it).
        if (u == kBel && m_state == State::OscString) return reset();
        if (u == '\n' || u == '\r') {
            reset();
            out->append(c);
            return;
        }
        if (!_within_bound()) out->append(c);
        return;
    }
    if (u < 0x20) {
        // A control inside a sequence acts and the sequence goes on (a tab
        // stays, the others go), but a line break also ends a sequence left
        // unfinished: a broken one costs the rest of its line, never the text
        // of the next (which a terminal might take for its final character).
        if (u == '\n' || u == '\r') reset();
        if (is_line_control(u) || (u == '\b' && m_keep_line_edits)) out->append(c);
        return;
    }
    if (m_state == State::Ground) {
        out->append(c);
        return;
    }
    // Text beyond ASCII cannot be part of a sequence: it ends the sequence and
    // is shown; so is whatever comes after a sequence that ran too long.
    if (u >= 0x80 || !_within_bound()) {
        reset();
        out->append(c);
        return;
    }
    switch (m_state) {
        case State::Escape:
            if (u == '[') return _enter(State::Csi);
            if (u == ']') return _enter(State::OscString);
            if (u == 'P' || u == 'X' || u == '^' || u == '_') return _enter(State::String);
            if (u < 0x30)
                m_state = State::EscapeIntermediate;
            else
                reset();  // the final character of a two-character sequence
            return;
        case State::EscapeIntermediate:
            if (u >= 0x30) reset();
            return;
        case State::Csi:
            if (u < 0x40) {  // a parameter or an intermediate
                if (u >= '0' && u <= '9' && m_erase_parameter >= 0)
                    m_erase_parameter = m_erase_parameter * 10 + (u - '0');
                else
                    m_erase_parameter = -1;
                if (m_erase_parameter > 2) m_erase_parameter = -1;
                return;
            }
            // The final character.
            if (u == 'K' && m_keep_line_edits && m_erase_parameter >= 0)
                out->append(m_erase_parameter == 0
                                ? QStringLiteral("\x1b[K")
                                : QStringLiteral("\x1b[%1K").arg(m_erase_parameter));
            reset();
            return;
        default:
            return;
    }
}

EscapeStripper::State EscapeStripper::_after_c1(ushort u) {
    switch (u) {
        case 0x9b:
            return State::Csi;
        case 0x9d:
            return State::OscString;
        case 0x90:  // DCS
        case 0x98:  // SOS
        case 0x9e:  // PM
        case 0x9f:  // APC
            return State::String;
        default:  // ST, and the controls that are complete in themselves
            return State::Ground;
    }
}

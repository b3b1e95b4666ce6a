#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <cstddef>

// Turns the bytes a server sends into terminal actions, and knows no screen.
// It follows the state machine of DEC's ANSI-compatible terminals (ground,
// escape, CSI, OSC, DCS and the other string states, with CAN, SUB and ESC
// acting anywhere), decodes UTF-8 in the ground state and treats U+0080 to
// U+009F as C1 controls. Everything it keeps is bounded: at most kMaxParams
// parameters (the rest are read and dropped), strings cut at kMaxString
// bytes, so any input costs time linear in its length and no more memory.
class TerminalParser {
public:
    static constexpr int kMaxParams = 32;
    static constexpr int kMaxString = 4096;
    static constexpr int kMaxValue = 65535;

    // A control sequence as dispatched. A parameter left out is -1; one given
    // after a colon (an SGR sub-parameter) has its `sub` flag set.
    struct Csi {
        int params[kMaxParams];
        bool sub[kMaxParams];
        int count = 0;
        char leader = 0;        // '<', '=', '>' or '?'
        char intermediate = 0;  // the first intermediate byte, such as ' ' or '$'
        bool extra_intermediates = false;
        char final = 0;

        // Counts and positions: left out or 0 means `fallback`.
        int count_at(int i, int fallback) const {
            return i < count && params[i] > 0 ? params[i] : fallback;
        }
        // Selectors: only left out means `fallback`.
        int value_at(int i, int fallback) const {
            return i < count && params[i] >= 0 ? params[i] : fallback;
        }
    };

    class Handler {
    public:
        virtual ~Handler() = default;
        // A run of printable ASCII (0x20 to 0x7e).
        virtual void print_ascii(const char* text, int length) = 0;
        // One printable character outside ASCII (U+FFFD for invalid UTF-8).
        virtual void print(char32_t ch) = 0;
        // Several such characters in a row, as print() would take them one by
        // one.
        virtual void print_run(const char32_t* chars, int length) {
            for (int i = 0; i < length; ++i) print(chars[i]);
        }
        // A C0 control, or a C1 control as its code (0x80 to 0x9f).
        virtual void execute(int control) = 0;
        virtual void esc_dispatch(char intermediate, char final) = 0;
        virtual void csi_dispatch(const Csi& csi) = 0;
        // An operating system command's text, cut at kMaxString bytes;
        // by_bel when BEL ended it, not ST (ESC \\), so an answer can end
        // the same way.
        virtual void osc_dispatch(const QByteArray& text, bool by_bel) = 0;
    };

    explicit TerminalParser(Handler& handler);

    void feed(const char* data, std::size_t length);
    // Back to the ground state, dropping any sequence in progress.
    void reset();

private:
    enum State : quint8 {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        OscString,
        // DCS, SOS, PM and APC strings: consumed and dropped.
        IgnoredString,
    };

    void _byte(unsigned char byte);
    void _utf8(unsigned char byte);
    void _code_point(char32_t ch);
    void _c1(int control);
    void _clear();
    void _param_digit(int digit);
    void _next_param(bool sub);
    void _dispatch_csi(char final);
    // A whole control sequence at `start` (just after ESC [): a private
    // marker, parameters and a final byte, all in `bytes`. Dispatched, with
    // the position after it; 0 (nothing done) for anything else.
    std::size_t _whole_csi(const unsigned char* bytes, std::size_t start, std::size_t length);
    void _end_osc(bool by_bel);

    Handler& m_handler;
    State m_state = Ground;
    // UTF-8 in progress: the code point so far, the bytes still needed, the
    // lowest value allowed (to refuse overlong forms).
    char32_t m_utf8_value = 0;
    int m_utf8_needed = 0;
    char32_t m_utf8_min = 0;
    // The CSI being read.
    Csi m_csi;
    bool m_param_started = false;
    char m_esc_intermediate = 0;
    QByteArray m_osc;
};

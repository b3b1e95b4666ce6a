// The terminal emulator core fed arbitrary output, with resizes, keys, pastes
// and mouse events between the writes, the screen checked after every step.
//
// Input: bytes to feed, cut into steps by commands. A command is the bytes FF FE
// (never in UTF-8, rare in real output) and an opcode byte, then its arguments:
//   0 R R C C  resize to 1 + RR % 300 rows and 1 + CC % 500 columns (big-endian)
//   1          a write boundary only
//   2 K M      key K (a table index) with modifiers M
//   3 N ...    paste the next N % 64 bytes as text
//   4 R C B    mouse at row R, column C (signed), button B % 6, pressed B & 8
//   5 L        keep at most L % 129 scrollback lines (the user's setting)
//   6          clear the scrollback (the view's menu)
//   7          as 1
// A command cut short by the end of the input is fed as it is.
//
// Checked after each step: the size is the one asked for, the cursor is on the
// screen, every row's runs cover it from column 0 within its width and every
// cell can be read, a wide character is never split (a right half always has
// its left half, a wide character is never alone in the last column), no cell
// holds a control character or a surrogate, a cell's link has an address, the
// damage covers the rows, every scrollback row fits the screen's width and
// the first one kept keeps its number, and a paste
// bracketed for the application cannot be ended early by its text. Once three
// million cells have been checked in one input (big screens), the screen is
// checked after every sixteenth step and the last one only.
//
// Time: every input must take time linear in its length. Its steps are run
// again on a small screen; when that costs a measurable time, sixteen times
// over on one emulator, and the last copies may not cost much more than the
// early ones (a cost that grows with what came before, such as rescanning a
// growing buffer, makes each copy dearer than the one before). libFuzzer's
// -timeout stops an endless loop. The input's first resizes are also done on
// a screen with a full scrollback: each may cost little more
// than on a screen with none (the rows of every line are counted again, one
// division a line, so the scrollback is kept to 2,000 lines here: a rewrap of
// its lines would cost a hundred times more).
#include <time.h>

#include <algorithm>
#include <vector>

#include "fuzz_support.h"
#include "terminal/terminal_emulator.h"

namespace {

constexpr int kStartRows = 24;
constexpr int kStartCols = 80;
constexpr int kScrollback = 64;
// Every step is checked over the whole screen (up to 300 x 500 cells): past
// this many, the rest of the input is one last write.
constexpr int kMaxSteps = 256;
// Past this many cells checked in one input (twenty of the largest screens),
// the screen is checked after every sixteenth step and the last one only.
constexpr qint64 kCellsChecked = 3000000;
// The copies of an input run on one emulator to see its cost grow, on a
// screen of this size with this much scrollback.
constexpr int kCopies = 16;
constexpr int kTimingRows = 4;
constexpr int kTimingCols = 16;
constexpr int kTimingScrollback = 8;
// Resizes timed with a full scrollback, per input, and what they may cost
// beyond the same resize without one.
constexpr int kFullScrollback = 2000;
constexpr int kTimedResizes = 2;
constexpr qint64 kResizeSlackNs = 20000000;
// Below this, a copy's cost is mostly noise.
constexpr qint64 kMeasurableNs = 2000000;

struct Step {
    enum Kind { Feed, Resize, Boundary, Key, Paste, Mouse, ScrollbackLimit, ClearScrollback };
    Kind kind = Feed;
    QByteArray bytes;
    int a = 0;
    int b = 0;
    int c = 0;
    int d = 0;
};

const int kKeys[] = {
    Qt::Key_Return,   Qt::Key_Enter,  Qt::Key_Tab,         Qt::Key_Backtab, Qt::Key_Backspace,
    Qt::Key_Escape,   Qt::Key_Up,     Qt::Key_Down,        Qt::Key_Left,    Qt::Key_Right,
    Qt::Key_Insert,   Qt::Key_Delete, Qt::Key_Home,        Qt::Key_End,     Qt::Key_PageUp,
    Qt::Key_PageDown, Qt::Key_F1,     Qt::Key_F5,          Qt::Key_F12,     Qt::Key_A,
    Qt::Key_C,        Qt::Key_Z,      Qt::Key_BracketLeft, Qt::Key_2,       Qt::Key_8,
    Qt::Key_Question, Qt::Key_Space,  Qt::Key_Minus,       Qt::Key_Slash,   Qt::Key_unknown,
};
constexpr int kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

std::vector<Step> parse_steps(const uint8_t* data, size_t size) {
    std::vector<Step> steps;
    size_t start = 0;
    size_t i = 0;
    auto flush_feed = [&](size_t end) {
        if (end > start) {
            Step step;
            step.bytes = QByteArray(reinterpret_cast<const char*>(data + start),
                                    static_cast<int>(end - start));
            steps.push_back(step);
        }
    };
    while (i + 2 < size && static_cast<int>(steps.size()) < kMaxSteps - 2) {
        if (data[i] != 0xFF || data[i + 1] != 0xFE) {
            ++i;
            continue;
        }
        const size_t at = i;
        const uint8_t op = data[i + 2] % 8;
        const uint8_t* arg = data + i + 3;
        const size_t left = size - (i + 3);
        Step step;
        size_t length = 0;
        switch (op) {
            case 0:
                step.kind = Step::Resize;
                length = 4;
                if (left >= length) {
                    step.a = 1 + ((arg[0] << 8) | arg[1]) % 300;
                    step.b = 1 + ((arg[2] << 8) | arg[3]) % 500;
                }
                break;
            case 2:
                step.kind = Step::Key;
                length = 2;
                if (left >= length) {
                    step.a = kKeys[arg[0] % kKeyCount];
                    step.b = arg[1];
                }
                break;
            case 3:
                step.kind = Step::Paste;
                length = left >= 1 ? 1 + arg[0] % 64 : 1;
                if (left >= length)
                    step.bytes = QByteArray(reinterpret_cast<const char*>(arg + 1),
                                            static_cast<int>(length - 1));
                break;
            case 4:
                step.kind = Step::Mouse;
                length = 3;
                if (left >= length) {
                    step.a = static_cast<int8_t>(arg[0]);
                    step.b = static_cast<int8_t>(arg[1]);
                    step.c = arg[2] % 6;
                    step.d = (arg[2] & 8) != 0;
                }
                break;
            case 5:
                step.kind = Step::ScrollbackLimit;
                length = 1;
                if (left >= length) step.a = arg[0] % 129;
                break;
            case 6:
                step.kind = Step::ClearScrollback;
                break;
            default:
                step.kind = Step::Boundary;
                break;
        }
        if (left < length) break;  // cut short: the rest is fed as it is
        flush_feed(at);
        steps.push_back(step);
        i = at + 3 + length;
        start = i;
    }
    flush_feed(size);
    return steps;
}

Qt::KeyboardModifiers modifiers_of(int bits) {
    Qt::KeyboardModifiers modifiers;
    if (bits & 1) modifiers |= Qt::ShiftModifier;
    if (bits & 2) modifiers |= Qt::ControlModifier;
    if (bits & 4) modifiers |= Qt::AltModifier;
    return modifiers;
}

qint64 thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Applies one step and drains what the view would take after it. Returns what
// the emulator put out for the server.
QByteArray apply(TerminalEmulator* e, const Step& step, bool* key_taken) {
    switch (step.kind) {
        case Step::Feed:
            e->feed(step.bytes);
            break;
        case Step::Resize:
            e->resize(step.a, step.b);
            break;
        case Step::Boundary:
            break;
        case Step::Key: {
            // Letters come with their text, as from a keyboard.
            const QString text = step.a >= Qt::Key_A && step.a <= Qt::Key_Z
                                     ? QString(QChar('a' + (step.a - Qt::Key_A)))
                                     : QString();
            *key_taken = e->key_press(step.a, modifiers_of(step.b), text);
            break;
        } break;
        case Step::Paste:
            e->paste(QString::fromUtf8(step.bytes));
            break;
        case Step::Mouse:
            e->mouse(step.a, step.b, step.c, step.d != 0, Qt::NoModifier);
            break;
        case Step::ScrollbackLimit:
            e->set_scrollback_limit(step.a);
            break;
        case Step::ClearScrollback:
            e->clear_scrollback();
            break;
    }
    return e->take_output();
}

// Characters every width table makes two cells wide: CJK ideographs, Hangul
// syllables, the full-width forms.
// The checks need no coverage feedback of their own, and walking a screen of
// 150,000 cells after every step is the harness's main cost.
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

NO_COVERAGE bool surely_wide(char32_t ch) {
    // Planes 2 and 3 are left out: the C library counts their unassigned
    // code points as one cell, as the server's programs then do.
    return (ch >= 0x4E00 && ch <= 0x9FFF) || (ch >= 0x3400 && ch <= 0x4DBF) ||
           (ch >= 0xAC00 && ch <= 0xD7A3) || (ch >= 0xFF01 && ch <= 0xFF60);
}

NO_COVERAGE bool is_control(char32_t ch) {
    return (ch > 0 && ch < 0x20) || (ch >= 0x7F && ch <= 0x9F);
}

// A row as text and runs: the runs follow each other from column 0, each
// covering at least one cell, their text in order and covering the whole text.
NO_COVERAGE void check_line(const TerminalLine& line, int width) {
    FUZZ_CHECK(fuzz::is_valid_utf16(line.text));
    int column = 0;
    int position = 0;
    for (const TerminalRun& run : line.runs) {
        FUZZ_CHECK(run.column == column);
        FUZZ_CHECK(run.cells >= 1);
        FUZZ_CHECK(run.text_start == position);
        FUZZ_CHECK(run.text_length >= 1);
        switch (run.kind) {
            case TerminalRun::Narrow:
                FUZZ_CHECK(run.cells == run.text_length);
                break;
            case TerminalRun::Wide:
                FUZZ_CHECK(run.cells == 2 * run.text_length);
                break;
            case TerminalRun::Cluster:
                FUZZ_CHECK(run.cells == 1 || run.cells == 2);
                break;
        }
        column += run.cells;
        position += run.text_length;
    }
    FUZZ_CHECK(position == line.text.size());
    FUZZ_CHECK(line.cells() == column);
    FUZZ_CHECK(column <= width);
}

NO_COVERAGE void check_screen(const TerminalEmulator& e, int rows, int cols) {
    FUZZ_CHECK(e.rows() == rows && e.cols() == cols);
    const QPoint cursor = e.cursor();
    FUZZ_CHECK(cursor.x() >= 0 && cursor.x() < cols);
    FUZZ_CHECK(cursor.y() >= 0 && cursor.y() < rows);
    for (int r = 0; r < rows; ++r) {
        check_line(e.screen_line(r), cols);
        for (int c = 0; c < cols; ++c) {
            const char32_t ch = e.cell(r, c).ch;
            if (ch == TerminalEmulator::Cell::kWideTail) {
                FUZZ_CHECK(c > 0);
                const char32_t head = e.cell(r, c - 1).ch;
                FUZZ_CHECK(head != TerminalEmulator::Cell::kWideTail && head >= 0x80);
                continue;
            }
            FUZZ_CHECK(ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF));
            const quint16 link = e.cell(r, c).attributes.link;
            if (link != 0) {
                const QString address = e.link_uri(link);
                FUZZ_CHECK(!address.isEmpty() && address.size() <= 2048);
            }
            FUZZ_CHECK(!is_control(ch));
            if (surely_wide(ch))
                FUZZ_CHECK(c + 1 < cols &&
                           e.cell(r, c + 1).ch == TerminalEmulator::Cell::kWideTail);
        }
    }
}

// The scrollback is cut into rows at the screen's width: every row fits it,
// and the first row kept keeps its number (rows taken back by a taller
// screen are no longer pushed; rows a limit drops are gone).
NO_COVERAGE void check_scrollback(const TerminalEmulator& e, qint64* first_row) {
    const int size = e.scrollback_size();
    FUZZ_CHECK(size >= 0 && size <= e.scrollback_limit());
    const qint64 first = static_cast<qint64>(e.lines_pushed()) - size;
    FUZZ_CHECK(first >= *first_row);
    *first_row = first;
    for (int i = 0; i < size; ++i) check_line(e.scrollback(i), e.cols());
}

void check_output(const Step& step, const QByteArray& output, bool key_taken) {
    if (step.kind == Step::Key && key_taken) FUZZ_CHECK(!output.isEmpty());
    // Output that starts with the opening marker when the text does not is a
    // bracketed paste: the text inside cannot close it.
    if (step.kind == Step::Paste && output.startsWith("\x1b[200~") &&
        !QString::fromUtf8(step.bytes).startsWith(QLatin1String("\x1b[200~"))) {
        FUZZ_CHECK(output.endsWith("\x1b[201~"));
        FUZZ_CHECK(output.indexOf("\x1b[201~") == output.size() - 6);
    }
}

// The CPU time of each of kCopies runs of the steps, one after the other on
// one small emulator; the resizes are shrunk to fit it. On a small screen
// whatever a copy's cost legitimately depends on (the cursor's row, the
// scroll region, a full scrollback) settles within a few copies, where on a
// big one it could keep rising for hundreds. Empty when the first copy is too
// cheap to judge or so dear that the copies could outlast the time-out.
std::vector<qint64> time_copies(const std::vector<Step>& steps) {
    TerminalEmulator e(kTimingRows, kTimingCols, kTimingScrollback);
    std::vector<qint64> costs;
    bool key_taken = false;
    for (int copy = 0; copy < kCopies; ++copy) {
        const qint64 start = thread_cpu_ns();
        for (const Step& step : steps) {
            if (step.kind == Step::Resize) {
                e.resize(1 + (step.a - 1) % kTimingRows, 1 + (step.b - 1) % kTimingCols);
            } else {
                apply(&e, step, &key_taken);
            }
            e.take_damage();
        }
        costs.push_back(thread_cpu_ns() - start);
        if (copy == 0 && (costs[0] < kMeasurableNs || costs[0] > kMeasurableNs * 20)) return {};
    }
    return costs;
}

// Whether the last copies cost at most three times the early ones, in one of
// three tries (a busy machine can make any single measurement slow). The
// first copy starts from a fresh screen and is left out; the cheapest of
// three copies stands for each end, as a preemption only makes a copy dearer.
bool linear_time(const std::vector<Step>& steps) {
    std::vector<qint64> costs;
    for (int attempt = 0; attempt < 3; ++attempt) {
        costs = time_copies(steps);
        if (costs.empty()) return true;
        const qint64 early = std::min({costs[1], costs[2], costs[3]});
        const qint64 late = std::min({costs[kCopies - 3], costs[kCopies - 2], costs[kCopies - 1]});
        if (late <= 3 * early + kMeasurableNs / 2) return true;
    }
    std::fprintf(stderr, "cost of each copy (ns):");
    for (qint64 cost : costs) std::fprintf(stderr, " %lld", static_cast<long long>(cost));
    std::fprintf(stderr, "\n");
    return false;
}

// A width change with a full scrollback costs what the screen costs, not
// what the scrollback holds: the input's first resizes, done on a screen
// with kFullScrollback lines above it and on its twin with none, the first
// may cost at most six times the second and a little (in one of three
// tries: the step is undone and done again).
void fill(TerminalEmulator* e) {
    e->clear_scrollback();
    QByteArray lines;
    for (int i = 0; i < kFullScrollback; ++i) {
        lines += "\x1b[3" + QByteArray::number(i % 8) + "m" + QByteArray::number(i) + " ";
        for (int j = 0; j < i % 97; ++j)
            lines += j % 5 == 0 ? QByteArray("\xe4\xb8\xad") : QByteArray(1, char('a' + j % 26));
        lines += "\x1b[0m\r\n";
        if (lines.size() > 65536) {
            e->feed(lines);
            lines.clear();
        }
    }
    e->feed(lines);
    e->take_output();
    e->take_damage();
}

bool resizes_cost_the_screen(const std::vector<Step>& steps) {
    static TerminalEmulator* full = new TerminalEmulator(kStartRows, kStartCols, kFullScrollback);
    static TerminalEmulator* twin = new TerminalEmulator(kStartRows, kStartCols, 0);
    int done = 0;
    for (const Step& step : steps) {
        if (step.kind != Step::Resize || ++done > kTimedResizes) continue;
        if (full->scrollback_size() < kFullScrollback / 8) {
            full->resize(kStartRows, kStartCols);
            twin->resize(kStartRows, kStartCols);
            fill(full);
            fill(twin);
        }
        const int rows = full->rows();
        const int cols = full->cols();
        qint64 full_ns = 0;
        qint64 twin_ns = 0;
        bool bounded = false;
        for (int attempt = 0; attempt < 3 && !bounded; ++attempt) {
            if (attempt > 0) {
                full->resize(rows, cols);
                twin->resize(rows, cols);
            }
            qint64 start = thread_cpu_ns();
            full->resize(step.a, step.b);
            full_ns = thread_cpu_ns() - start;
            start = thread_cpu_ns();
            twin->resize(step.a, step.b);
            twin_ns = thread_cpu_ns() - start;
            bounded = full_ns <= 6 * twin_ns + kResizeSlackNs;
        }
        full->take_damage();
        twin->take_damage();
        if (!bounded) {
            std::fprintf(stderr, "resize %dx%d -> %dx%d: %lld ns with %d rows above, %lld ns with none\n",
                         cols, rows, step.b, step.a, static_cast<long long>(full_ns),
                         full->scrollback_size(), static_cast<long long>(twin_ns));
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<Step> steps = parse_steps(data, size);
    TerminalEmulator e(kStartRows, kStartCols, kScrollback);
    int rows = kStartRows;
    int cols = kStartCols;
    qint64 first_row = 0;
    check_screen(e, rows, cols);
    FUZZ_CHECK(static_cast<int>(e.take_damage().size()) == rows);
    qint64 cells_checked = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        bool key_taken = false;
        const QByteArray output = apply(&e, step, &key_taken);
        const std::vector<bool> damage = e.take_damage();
        if (step.kind == Step::Resize) {
            rows = step.a;
            cols = step.b;
        }
        FUZZ_CHECK(static_cast<int>(damage.size()) == rows);
        check_output(step, output, key_taken);
        if (cells_checked < kCellsChecked || i % 16 == 0 || i + 1 == steps.size()) {
            check_screen(e, rows, cols);
            cells_checked += static_cast<qint64>(rows) * cols;
        }
        check_scrollback(e, &first_row);
    }
    FUZZ_CHECK(linear_time(steps));
    FUZZ_CHECK(resizes_cost_the_screen(steps));
    return 0;
}

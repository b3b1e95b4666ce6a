/*
 * Shows a terminal emulator's lines in a scrolling widget and turns the user's input into bytes to
 * send. Text given to feed() waits in a queue that _parse_some() works off in short turns, or
 * flush() at once; the emulator parses it, and _frame() then sets the scroll bar, repaints what
 * changed and checks the selection. Keys, pastes, mouse and focus changes go to the emulator too,
 * and the bytes it makes of them leave through _send_output(). Selection, find matches and the
 * hovered link hold absolute line numbers rather than indexes, so they stay with their text while
 * lines scroll.
 */
#include "terminal/terminal_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <utility>

#include "common/dialogs.h"
#include "common/plain_text.h"
#include "common/plain_widgets.h"
#include "terminal/char_width.h"
#include "terminal/link_address.h"
#include "terminal/link_finder.h"
#include "terminal/save_output.h"

namespace {

constexpr int kInitialRows = 24;
constexpr int kInitialCols = 80;
constexpr int kDefaultScrollbackLines = 10000;
// Output parsed per turn of the event loop, at most.
constexpr int kParseBudgetMs = 8;
// The time budget is checked between slices, so a turn can overrun it by the time one slice takes.
// A larger slice means fewer checks but a longer possible delay for keys and painting.
constexpr int kParseSlice = 16 * 1024;
// The least time between two scheduled frames, about sixty a second. _schedule_frame() measures it
// from the last frame, not from the request.
constexpr int kFrameMs = 16;
// A window being resized sends its size once it has rested this long.
constexpr int kResizeRestMs = 150;
// Text held back as a possible start of an address is shown when no more
// output has come for this long: the rest of an address split across two
// reads comes sooner, and a typed character's echo is not noticeably late.
constexpr int kHeldTextMs = 30;
// Lines per wheel notch, both for the view's own scrolling and for the arrow keys sent to a
// full-screen program.
constexpr int kWheelLines = 3;
constexpr int kMinPointSize = 6;
constexpr int kMaxPointSize = 48;
constexpr int kBlinkMs = 530;
// A bell is a short flash, at most one a second.
constexpr int kFlashMs = 120;
// Counted from the last bell that flashed. Bells ignored in between do not extend the gap.
constexpr int kBellGapMs = 1000;
// A drag past an edge scrolls a line this often.
constexpr int kEdgeScrollMs = 50;

// Double click picks these with letters and digits, so paths, addresses and
// options come whole.
bool _word_character(QChar c) {
    // isMark() keeps a combining accent with the letter before it, so a word written with separate
    // accents is not split at them.
    return c.isLetterOrNumber() || c.isMark() || QStringLiteral("-_./~:@%+").contains(c);
}

// The sixteen colours, matched to the view's dark background.
const QRgb kAnsi[16] = {0x1e2127, 0xe06c75, 0x98c379, 0xd19a66, 0x61afef, 0xc678dd,
                        0x56b6c2, 0xabb2bf, 0x5c6370, 0xef7b85, 0xa9d48a, 0xe5c07b,
                        0x74bdf5, 0xd48ce6, 0x6cc7d2, 0xffffff};

// Maps 0 to 255 to a colour: sixteen table entries, a 6x6x6 cube, then 24 greys. Index 208 gives n
// = 192, so red is levels[5], green levels[32 % 6 = 2] and blue levels[0]: (255, 135, 0). Callers
// pass a masked or counted index, as nothing here refuses one out of range.
QRgb _palette(int index) {
    if (index < 16) return kAnsi[index];
    if (index < 232) {
        static const int levels[6] = {0, 95, 135, 175, 215, 255};
        const int n = index - 16;
        return qRgb(levels[n / 36], levels[(n / 6) % 6], levels[n % 6]);
    }
    // The greys run from 8 at index 232 to 238 at index 255, in steps of ten.
    const int grey = 8 + 10 * (index - 232);
    return qRgb(grey, grey, grey);
}

// Tells whether a run may be drawn in one call. The grid check in _update_metrics() measures ASCII
// characters, and others may come from a fallback font with other advances, so one of them sends
// the whole run to character-by-character drawing.
bool _is_ascii(const QString& text, int start, int length) {
    for (int i = start; i < start + length; ++i)
        if (text.at(i).unicode() >= 0x7f) return false;
    return true;
}

// The view to a screen reader: read-only text, the visible screen, and the
// cursor in it.
class TerminalViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TerminalViewAccessible(TerminalView* view)
        : QAccessibleWidget(view, QAccessible::Terminal) {}

    // The cast holds because _accessible_factory() makes this object for a TerminalView and
    // nothing else.
    TerminalView* view() const { return static_cast<TerminalView*>(widget()); }

    // The text interface is a second base class at its own address inside the object. The
    // static_cast adjusts the pointer before it becomes void*; returning plain `this` would hand
    // Qt the wrong base.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        state.focusable = true;
        return state;
    }
    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Value) return view()->visible_text();
        return QAccessibleWidget::text(type);
    }

    // QAccessibleTextInterface
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    // The view's selection is not reported to screen readers: the count is zero and the calls that
    // would change it do nothing.
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    // This is an offset into visible_text(), or -1 while the cursor's row is scrolled out of view.
    int cursorPosition() const override { return view()->visible_cursor_offset(); }
    void setCursorPosition(int) override {}
    // A negative end means up to the end of the text. The start is clamped first so that it can
    // serve as the end's lower bound and the length never comes out negative: with "abc", (5, -1)
    // becomes 3 to 3, an empty string.
    QString text(int start, int end) const override {
        const QString all = view()->visible_text();
        start = qBound(0, start, all.size());
        end = end < 0 ? all.size() : qBound(start, end, all.size());
        return all.mid(start, end - start);
    }
    int characterCount() const override { return view()->visible_text().size(); }
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    // Reports no attributes, over an empty range at the offset asked for.
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return QString();
    }
};

// Qt calls each installed factory with the object's class name and then with those of its base
// classes, so a class derived from TerminalView is served as well. A null result lets Qt go on to
// other factories.
QAccessibleInterface* _accessible_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("TerminalView") && object && object->isWidgetType())
        return new TerminalViewAccessible(static_cast<TerminalView*>(object));
    return nullptr;
}

}  // namespace

// The emulator is made first, at a provisional size, because the size comparison in
// _fit_to_viewport() needs one to compare with. _update_metrics() comes last: it can resize the
// emulator and run a whole frame, which uses the timers and the frame clock set up before it.
TerminalView::TerminalView(QWidget* parent)
    : QAbstractScrollArea(parent),
      m_emulator(std::make_unique<TerminalEmulator>(kInitialRows, kInitialCols,
                                                    kDefaultScrollbackLines)) {
    // A function-local static runs its initialiser once per process, however many views are made.
    static const bool factory_installed = [] {
        QAccessible::installFactory(&_accessible_factory);
        return true;
    }();
    Q_UNUSED(factory_installed);

    setObjectName(QStringLiteral("terminal_view"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With the bar always there, the viewport's width does not change when the first line scrolls
    // off. A bar that came and went would change the column count, rewrap the lines and send the
    // server a new size.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Qt then does not clear the viewport before painting. paintEvent() has to cover the whole
    // exposed rectangle, which its first fill does.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
    viewport()->setCursor(Qt::IBeamCursor);
    // For links under the pointer.
    viewport()->setMouseTracking(true);

    QFont font(QStringLiteral("DejaVu Sans Mono"));
    // Qt takes the first of these families it can find; the style hint and the fixed pitch guide
    // its choice when none is installed.
    font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                      QStringLiteral("Noto Sans Mono"), QStringLiteral("Consolas"),
                      QStringLiteral("Monospace")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPointSize(m_base_point_size);
    m_chosen_font = font;
    setFont(font);

    m_frame_timer.setSingleShot(true);
    connect(&m_frame_timer, &QTimer::timeout, this, &TerminalView::_frame);
    m_held_timer.setSingleShot(true);
    m_held_timer.setInterval(kHeldTextMs);
    connect(&m_held_timer, &QTimer::timeout, this, [this] {
        // Queued output may hold the rest of the address. When the queue runs empty, _parse_some()
        // starts this timer again if text is still held.
        if (_has_pending()) return;
        m_emulator->show_held_text();
        _schedule_frame();
    });
    m_resize_timer.setSingleShot(true);
    m_resize_timer.setInterval(kResizeRestMs);
    connect(&m_resize_timer, &QTimer::timeout, this, [this] {
        // A window dragged about and let go at its old size sends nothing.
        if (columns() == m_sent_cols && screen_rows() == m_sent_rows) return;
        m_sent_cols = columns();
        m_sent_rows = screen_rows();
        emit size_changed(m_sent_cols, m_sent_rows);
    });
    m_blink_timer.setInterval(kBlinkMs);
    connect(&m_blink_timer, &QTimer::timeout, this, [this] {
        m_blink_hidden = !m_blink_hidden;
        viewport()->update();
    });
    m_flash_timer.setSingleShot(true);
    m_flash_timer.setInterval(kFlashMs);
    connect(&m_flash_timer, &QTimer::timeout, this, [this] {
        m_flashing = false;
        viewport()->update();
    });
    m_edge_timer.setInterval(kEdgeScrollMs);
    connect(&m_edge_timer, &QTimer::timeout, this, &TerminalView::_edge_scroll);
    // Started before any frame is scheduled, because _schedule_frame() works from the time that
    // has passed on this clock.
    m_since_frame.start();
    _hand_colours();
    m_find_bar = new FindBar(this, this);
    _update_metrics();
}

TerminalView::~TerminalView() = default;

// Derives the drawing fonts and the cell size from m_chosen_font, then fits the grid to them. Run
// it after each change of that font: the painting and pointer code divide and multiply by these
// cell sizes.
void TerminalView::_update_metrics() {
    m_font = m_chosen_font;
    m_font.setKerning(false);
    m_bold_font = m_font;
    m_bold_font.setBold(true);
    const QFontMetrics metrics(m_font);
    // At least one pixel, since the cell sizes are used as divisors.
    m_cell_width = qMax(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_cell_height = qMax(1, metrics.height());
    m_ascent = metrics.ascent();
    // Text goes in whole runs only when the font keeps to the grid by itself,
    // bold included; otherwise character by character.
    const QString sample = QStringLiteral("Mil.W_ 0|");
    // The sample mixes narrow and wide letters, nine characters in all. With cells 8 pixels wide
    // it must measure exactly 72 in both fonts; a bold face one pixel wider per letter gives 81
    // and turns whole runs off.
    m_whole_runs =
        metrics.horizontalAdvance(sample) == sample.size() * m_cell_width &&
        QFontMetrics(m_bold_font).horizontalAdvance(sample) == sample.size() * m_cell_width;
    _fit_to_viewport();
    viewport()->update();
}

// Works out how many whole cells fit and resizes the emulator when that number has changed. A
// viewport 805 pixels wide with 8-pixel cells holds 100 columns, and the last 5 pixels stay
// background.
void TerminalView::_fit_to_viewport() {
    // Two columns at least, so that a wide character, which takes two cells, has room.
    const int cols = qMax(2, viewport()->width() / m_cell_width);
    const int rows = qMax(1, viewport()->height() / m_cell_height);
    // Stopping here when the grid is unchanged keeps the selection through resizes of a few pixels
    // and through font changes that leave the cell count alone.
    if (cols == columns() && rows == screen_rows()) return;
    // The lines are rewrapped: places in them no longer hold.
    _drop_selection();
    m_hover = Link();
    // What waits is not parsed first: under a flood that would be the whole
    // backlog in one turn. It is parsed later, at the new size, in slices.
    m_emulator->resize(rows, cols);
    // start() on a running timer begins its wait again, so a series of resizes ends in one
    // size_changed once the size has settled.
    m_resize_timer.start();
    _frame();
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    _fit_to_viewport();
}

// Takes server output without parsing it, so the caller is not held up however much arrives.
void TerminalView::feed(const QString& text) {
    if (text.isEmpty()) return;
    // Kept as it came: a flood queues pieces faster than they are parsed,
    // and each costs nothing until its turn.
    m_pending.push_back(Pending{text, false});
    // Counted in UTF-16 units, the unit output_consumed also uses. Each unit counted here is
    // reported back once, by _parse_slice() when its piece is finished or by reset() when it is
    // dropped.
    m_pending_units += text.size();
    // The flag keeps at most one queued call to _parse_some() waiting. Without it every feed()
    // would add another turn to the event loop.
    if (!m_parse_posted) {
        m_parse_posted = true;
        QMetaObject::invokeMethod(this, &TerminalView::_parse_some, Qt::QueuedConnection);
    }
}

// Shows a message of the program's own among the output. It joins the same queue, so it appears
// after the output already received and before what comes later.
void TerminalView::show_notice(const QString& text) {
    if (text.isEmpty()) return;
    QString lines = visible_controls(text, QStringLiteral("\n"));
    // In a terminal a line feed alone moves down and keeps the column. The carriage return brings
    // each line back to the left edge.
    lines.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    // Not output: the worker never hears of it as consumed.
    m_pending.push_back(Pending{lines, true});
    if (!m_parse_posted) {
        m_parse_posted = true;
        QMetaObject::invokeMethod(this, &TerminalView::_parse_some, Qt::QueuedConnection);
    }
}

// Parses the next stretch of at most `max` bytes and returns false when nothing is left. A new
// piece is taken from the queue only when the present one is finished, so order is kept; a notice
// goes through whole, whatever `max` says.
bool TerminalView::_parse_slice(int max) {
    if (m_parsing_offset >= m_parsing.size()) {
        if (m_pending.empty()) return false;
        const Pending piece = std::move(m_pending.front());
        m_pending.pop_front();
        if (piece.notice) {
            // The output before the notice may have stopped in the middle of an escape sequence,
            // which would otherwise take the notice's first characters as its own.
            m_emulator->end_server_sequence();
            m_emulator->feed(piece.text.toUtf8());
            m_emulator->show_held_text();
            return true;
        }
        m_parsing = piece.text.toUtf8();
        m_parsing_offset = 0;
        // The length in UTF-16 units has to be kept beside the bytes, since it cannot be read off
        // the UTF-8 length.
        m_parsing_units = piece.text.size();
    }
    // A piece of 40000 bytes goes in as 16384, 16384 and 7232. A cut may fall inside a UTF-8
    // character or an escape sequence, because the parser keeps its state from one call to the
    // next.
    const int n = qMin(max, m_parsing.size() - m_parsing_offset);
    // fromRawData() wraps the bytes without copying them, so m_parsing must not change while
    // feed() runs.
    m_emulator->feed(QByteArray::fromRawData(m_parsing.constData() + m_parsing_offset, n));
    m_parsing_offset += n;
    // Reported when the piece is finished, not slice by slice. The counters are settled before the
    // signal goes out, so a slot that calls feed() or reset() finds them right, and the exchange
    // to zero prevents a second report.
    if (m_parsing_offset >= m_parsing.size() && m_parsing_units > 0) {
        const int units = std::exchange(m_parsing_units, 0);
        m_pending_units -= units;
        emit output_consumed(units);
    }
    return true;
}

bool TerminalView::_has_pending() const {
    return m_parsing_offset < m_parsing.size() || !m_pending.empty();
}

// One turn of parsing: slices until the time is used up or the queue is empty, then the answers,
// the bell and a frame. What is left goes to a new queued call rather than a longer loop, so keys
// and repaints get their turn in between.
void TerminalView::_parse_some() {
    // Cleared first, so that a feed() made by a slot during this turn can post the next call. The
    // check further down then avoids posting a second one.
    m_parse_posted = false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kParseBudgetMs && _parse_slice(kParseSlice)) {
    }
    // True marks these bytes as the emulator's answers to output, as against what the user typed,
    // pasted or clicked.
    _send_output(true);
    if (m_emulator->take_bell()) _bell();
    if (_has_pending() && !m_parse_posted) {
        m_parse_posted = true;
        QMetaObject::invokeMethod(this, &TerminalView::_parse_some, Qt::QueuedConnection);
    }
    if (!_has_pending() && m_emulator->holds_text()) m_held_timer.start();
    _schedule_frame();
}

// The view keeps its own reference too: reset() hands it to the new emulator, and _shown_link()
// uses it for tooltips and questions.
void TerminalView::set_text_mask(std::shared_ptr<const TerminalTextMask> mask) {
    m_mask = std::move(mask);
    m_emulator->set_text_mask(m_mask);
}

// Parses the whole backlog now, however long it takes. Finding, saving, selecting everything and
// clearing the scrollback need the complete text. A call to _parse_some() still waiting in the
// event loop then finds an empty queue.
void TerminalView::flush() {
    while (_parse_slice(std::numeric_limits<int>::max())) {
    }
    m_emulator->show_held_text();
    _send_output(true);
    if (m_emulator->take_bell()) _bell();
    _frame();
}

// Starts again with an empty emulator of the same size, dropping the output not yet parsed. The
// font, the mask, the scrollback limit and the colours stay.
void TerminalView::reset() {
    // Includes the whole of a half-parsed piece, since its units are subtracted only when it is
    // finished.
    const qint64 dropped = m_pending_units;
    m_pending.clear();
    m_parsing.clear();
    m_parsing_offset = 0;
    m_parsing_units = 0;
    m_pending_units = 0;
    m_emulator = std::make_unique<TerminalEmulator>(screen_rows(), columns(), m_scrollback_lines);
    m_emulator->set_text_mask(m_mask);
    _hand_colours();
    // The new emulator counts its lines from zero. Old values here would give _frame() a wrong
    // number of dropped lines.
    m_painted_pushed = 0;
    m_painted_scrollback = 0;
    _drop_selection();
    m_selecting = false;
    m_hover = Link();
    // Matches carry line numbers of the old emulator, which would point at unrelated lines of the
    // new one.
    m_matches.clear();
    m_has_current = false;
    m_follow = true;
    _frame();
    viewport()->update();
    // Dropped output counts as consumed, so the totals of units fed and units reported still
    // agree. It comes last because a slot may feed the view again at once.
    if (dropped > 0) emit output_consumed(dropped);
}

void TerminalView::_send_output(bool answers) {
    const QByteArray bytes = m_emulator->take_output();
    if (!bytes.isEmpty()) emit send_signal(bytes, answers);
}

// Asks for a frame no sooner than kFrameMs after the last. If that was 5 ms ago the timer gets 11
// ms; if 40 ms ago, it gets 0. A timer already running is left alone, or steady output would keep
// putting the frame off.
void TerminalView::_schedule_frame() {
    if (m_frame_timer.isActive()) return;
    m_frame_timer.start(qMax<qint64>(0, kFrameMs - m_since_frame.elapsed()));
}

// Brings the scroll bar, the viewport and the selection into step with the emulator. It is also
// called directly, after resizes and clears, so it stops the timer to avoid a second frame
// straight after.
void TerminalView::_frame() {
    m_frame_timer.stop();
    m_since_frame.restart();
    const quint64 pushed = m_emulator->lines_pushed();
    // Lines pushed since the last frame, less the growth of the scrollback, are the lines that
    // fell off its top. If 50 lines are pushed while the scrollback grows from 9980 to 10000, then
    // 50 - 20 = 30 were dropped.
    const int scrollback = m_emulator->scrollback_size();
    const int dropped =
        static_cast<int>(pushed - m_painted_pushed) - (scrollback - m_painted_scrollback);
    const bool changed = m_emulator->damaged() || pushed != m_painted_pushed;
    const std::vector<bool> damage = m_emulator->take_damage();

    QScrollBar* bar = verticalScrollBar();
    // Copied before the range changes, because setting the range can move the bar by itself.
    const bool follow = m_follow;
    const int old_top = bar->value();
    // Changing the bar calls scrollContentsBy(), which would take these changes for the user's
    // scrolling and alter m_follow.
    m_updating_scroll_bar = true;
    bar->setRange(0, scrollback);
    bar->setPageStep(screen_rows());
    bar->setSingleStep(1);
    // A view at the bottom stays there. One scrolled back moves up by the dropped lines, so the
    // same text stays in place: with 30 dropped, top 400 becomes 370.
    bar->setValue(follow ? scrollback : qMax(0, old_top - dropped));
    m_updating_scroll_bar = false;
    // Following also starts when the bar ends at its maximum without having followed, as when the
    // scrollback has become empty.
    m_follow = follow || bar->value() == bar->maximum();

    // Once lines have moved, every row on show may differ, so the damage per row is of no use.
    // Otherwise just the damaged rows are repainted.
    if (pushed != m_painted_pushed || bar->value() != old_top) {
        viewport()->update();
    } else {
        const int top = bar->value();
        for (int row = 0; row < static_cast<int>(damage.size()); ++row) {
            if (!damage[row]) continue;
            // Damage is counted in screen rows and the viewport in rows from its top. With 100
            // lines of scrollback and top 90, screen row 3 is drawn in row 13.
            const int shown = scrollback + row - top;
            if (shown >= 0)
                viewport()->update(
                    QRect(0, shown * m_cell_height, viewport()->width(), m_cell_height));
        }
    }
    m_painted_pushed = pushed;
    m_painted_scrollback = scrollback;
    if (changed) _check_selection();
    // Working out the offset reads every row above the cursor, so it is done only while an
    // accessibility client is listening.
    if (changed && QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, visible_cursor_offset());
        QAccessible::updateAccessibility(&moved);
    }
}

// Qt calls this when the scroll bar moves. Scrolling away from the bottom by hand stops the view
// from following new output, and coming back to the bottom starts it again.
void TerminalView::scrollContentsBy(int, int) {
    if (!m_updating_scroll_bar)
        m_follow = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    viewport()->update();
}

int TerminalView::top_line() const {
    return verticalScrollBar()->value();
}

int TerminalView::line_count() const {
    return m_emulator->scrollback_size() + m_emulator->rows();
}

// Indexes count the scrollback from 0, oldest first, and go on into the screen's rows. A negative
// index gives an empty line; the upper end is for the caller to keep below line_count().
TerminalLine TerminalView::line(int index) const {
    const int scrollback = m_emulator->scrollback_size();
    if (index < 0) return TerminalLine();
    if (index < scrollback) return m_emulator->scrollback(index);
    return m_emulator->screen_line(index - scrollback);
}

qint64 TerminalView::_first_line() const {
    return static_cast<qint64>(m_emulator->lines_pushed()) - m_emulator->scrollback_size();
}

// The whole text with wrapped rows joined, blanks at line ends and empty lines at the end removed,
// and one newline to finish. A wrapped row "abc" followed by "de  " gives "abcde"; a blank
// terminal gives an empty string.
QString TerminalView::all_text() const {
    QStringList lines;
    const int count = line_count();
    bool continued = false;
    for (int i = 0; i < count; ++i) {
        const TerminalLine current = line(i);
        QString text = current.text;
        // A row the text wrapped out of goes on in the next one.
        if (!current.wrapped)
            while (text.endsWith(QLatin1Char(' '))) text.chop(1);
        if (continued)
            lines.last() += text;
        else
            lines << text;
        // A wrapped row keeps its trailing blanks, since they stand in the middle of the joined
        // line.
        continued = current.wrapped;
    }
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// One line per row on show, wrapped or not. visible_cursor_offset() counts through this same
// layout, so the two have to change together.
QString TerminalView::visible_text() const {
    QStringList lines;
    const int top = top_line();
    const int rows = screen_rows();
    for (int i = top; i < top + rows && i < line_count(); ++i) lines << line(i).text;
    return lines.join(QLatin1Char('\n'));
}

int TerminalView::visible_cursor_offset() const {
    const int top = top_line();
    const int cursor_line = m_emulator->scrollback_size() + m_emulator->cursor().y();
    if (cursor_line < top || cursor_line >= top + screen_rows()) return -1;
    int offset = 0;
    // The extra one is the newline that visible_text() puts between rows. Rows "ab" and "cde"
    // above the cursor's row add 3 + 4 = 7.
    for (int i = top; i < cursor_line; ++i) offset += line(i).text.size() + 1;
    const TerminalLine current = line(cursor_line);
    const int column = m_emulator->cursor().x();
    // Past the end of the text the cursor sits on blanks that are not kept.
    offset += column >= current.cells() ? current.text.size() + (column - current.cells())
                                        : current.position_of(column);
    return offset;
}

// Gives the emulator the colours this view paints with. A new emulator has to be told again, which
// is why reset() calls it.
void TerminalView::_hand_colours() {
    // The block cursor is drawn in the text colour.
    QVector<QRgb> palette(256);
    for (int index = 0; index < 256; ++index) palette[index] = _palette(index);
    m_emulator->set_colours(palette, m_default_fg.rgb(), m_default_bg.rgb(), m_default_fg.rgb());
}

// Zero is tested first and means the default colour. A value with kIndexed set holds a palette
// index in its low byte; in others the low 24 bits are the colour itself. QColor's constructor
// from QRgb ignores alpha, so the masked value still paints opaque.
QColor TerminalView::_colour(quint32 packed, bool foreground) const {
    if (packed == 0) return foreground ? m_default_fg : m_default_bg;
    if (packed & TerminalAttributes::kIndexed) return QColor(_palette(packed & 0xff));
    return QColor(QRgb(packed & 0xffffff));
}

// Paints in layers: background, lines, bell flash, then either the text being composed or the
// cursor. Only the rows the exposed rectangle touches are drawn, so small updates stay cheap.
void TerminalView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const bool reverse = m_emulator->reverse_video();
    painter.fillRect(event->rect(), reverse ? m_default_fg : m_default_bg);
    const int top = top_line();
    // With 16-pixel rows, an exposed rectangle from y 37 to 80 covers rows 2 to 5. Rows it cuts
    // are drawn whole, and the painter's clip trims them.
    const int first_row = qMax(0, event->rect().top() / m_cell_height);
    const int last_row = event->rect().bottom() / m_cell_height;
    const qint64 first_line = _first_line();
    for (int row = first_row; row <= last_row; ++row) {
        const int index = top + row;
        if (index >= line_count()) break;
        _paint_line(painter, line(index), row * m_cell_height, first_line + index);
    }

    // A bell: the whole view lights up for a moment.
    if (m_flashing) painter.fillRect(event->rect(), QColor(255, 255, 255, 70));

    // The cursor, when its row is on show; the input method's text, over it.
    const QPoint cursor = m_emulator->cursor();
    // The cursor's row counted from the top of the view. Scrolling back pushes it down: 100 lines
    // of scrollback, cursor row 5 and top 90 put it in row 15, perhaps below the last row on show.
    const int cursor_row = m_emulator->scrollback_size() + cursor.y() - top;
    if (!m_preedit.isEmpty() && cursor_row >= 0) {
        int cells = 0;
        // A character without width of its own still gets a cell here, so it can be seen while
        // composing. inputMethodQuery() counts the same way; otherwise the candidate window would
        // drift from the text.
        for (const uint ch : m_preedit.toUcs4()) cells += qMax(1, CharWidth::of(ch));
        const QRect area(cursor.x() * m_cell_width, cursor_row * m_cell_height,
                         cells * m_cell_width, m_cell_height);
        painter.fillRect(area, m_default_bg);
        painter.setPen(m_default_fg);
        painter.setFont(m_font);
        int x = area.left();
        for (const uint ch : m_preedit.toUcs4()) {
            const int width = qMax(1, CharWidth::of(ch)) * m_cell_width;
            const char32_t c = ch;
            painter.drawText(QRect(x, area.top(), width, m_cell_height), Qt::AlignCenter,
                             QString::fromUcs4(&c, 1));
            x += width;
        }
        const int under = qMin(area.top() + m_ascent + 2, area.bottom());
        painter.drawLine(area.left(), under, area.right(), under);
        return;
    }
    // A row below the exposed rectangle needs no cursor in this pass.
    if (!m_emulator->cursor_visible() || cursor_row < 0 || cursor_row > last_row) return;
    // Blinking hides the cursor only with focus, so the outline of an unfocused view stays
    // visible.
    if (m_blink_hidden && hasFocus()) return;
    // A wide character leaves a tail marker in the cell to its right, and the cursor then covers
    // both cells. The column test keeps the lookup inside the row.
    const bool wide =
        cursor.x() + 1 < columns() &&
        m_emulator->cell(cursor.y(), cursor.x() + 1).ch == TerminalEmulator::Cell::kWideTail;
    const QRect cell(cursor.x() * m_cell_width, cursor_row * m_cell_height,
                     m_cell_width * (wide ? 2 : 1), m_cell_height);
    const TerminalEmulator::Cell& under = m_emulator->cell(cursor.y(), cursor.x());
    QColor fg = _colour(under.attributes.foreground, true);
    QColor bg = _colour(under.attributes.background, false);
    // Inverse text on a reversed screen cancels out, so the colours swap when exactly one of the
    // two is set.
    if (bool(under.attributes.flags & TerminalAttributes::Inverse) != reverse) std::swap(fg, bg);
    const TerminalEmulator::CursorShape shape = m_emulator->cursor_shape();
    if (hasFocus() && shape != TerminalEmulator::CursorBlock) {
        // The shape the application asked for (DECSCUSR): a bar or a line.
        const int thickness = qMax(2, m_cell_height / 8);
        painter.fillRect(shape == TerminalEmulator::CursorBar
                             ? QRect(cell.left(), cell.top(), thickness, cell.height())
                             : QRect(cell.left(), cell.bottom() - thickness + 1, cell.width(),
                                     thickness),
                         fg);
    } else if (hasFocus()) {
        painter.fillRect(cell, fg);
        // An empty cell and the tail of a wide character have no glyph to draw again. Elsewhere
        // the block has covered the character, so it is redrawn in the background colour.
        if (under.ch != 0 && under.ch != TerminalEmulator::Cell::kWideTail) {
            painter.setPen(bg);
            painter.setFont(under.attributes.flags & TerminalAttributes::Bold ? m_bold_font
                                                                              : m_font);
            const char32_t ch = under.ch;
            painter.drawText(QPoint(cell.left(), cell.top() + m_ascent), QString::fromUcs4(&ch, 1));
        }
    } else {
        painter.setPen(fg);
        // With a one-pixel pen, drawRect() reaches one pixel past the rectangle's width and
        // height. Shrinking it keeps the outline inside the cell, where later updates of the row
        // will erase it.
        painter.drawRect(cell.adjusted(0, 0, -1, -1));
    }
}

// Draws one row with its top at `y`: each run's background, text and lines, then matches,
// selection and the hovered link over them. `absolute` is the row's line number, in the count that
// those overlays are stored in.
void TerminalView::_paint_line(QPainter& painter, const TerminalLine& line, int y,
                               qint64 absolute) {
    const bool reverse = m_emulator->reverse_video();
    const int baseline = y + m_ascent;
    for (const TerminalRun& run : line.runs) {
        const TerminalAttributes& look = run.attributes;
        quint32 foreground = look.foreground;
        // Bold brightens the eight basic colours, as terminals do.
        if ((look.flags & TerminalAttributes::Bold) &&
            (foreground & TerminalAttributes::kIndexed) && (foreground & 0xff) < 8)
            foreground += 8;
        QColor fg = _colour(foreground, true);
        QColor bg = _colour(look.background, false);
        // Swapped before dimming and concealing, so both work with the background actually seen. A
        // dim foreground channel of 200 over a background of 40 becomes 120.
        if (bool(look.flags & TerminalAttributes::Inverse) != reverse) std::swap(fg, bg);
        // Dim: halfway to the background. Concealed: the background's colour.
        if (look.flags & TerminalAttributes::Dim)
            fg = QColor((fg.red() + bg.red()) / 2, (fg.green() + bg.green()) / 2,
                        (fg.blue() + bg.blue()) / 2);
        // Comes after dimming, so that concealed text matches its background exactly even when it
        // is dim too.
        if (look.flags & TerminalAttributes::Conceal) fg = bg;
        const int x = run.column * m_cell_width;
        const int width = run.cells * m_cell_width;
        // paintEvent() has already filled the default background, so most plain text needs no
        // second fill.
        if (bg != (reverse ? m_default_fg : m_default_bg))
            painter.fillRect(QRect(x, y, width, m_cell_height), bg);
        // A copy, so that setting italic does not alter the shared font.
        QFont font = look.flags & TerminalAttributes::Bold ? m_bold_font : m_font;
        if (look.flags & TerminalAttributes::Italic) font.setItalic(true);
        painter.setFont(font);
        painter.setPen(fg);
        const QString& text = line.text;
        // A cluster is drawn as one string, so that its combining parts are shaped together with
        // the base character.
        if (run.kind == TerminalRun::Cluster) {
            painter.drawText(QPoint(x, baseline), text.mid(run.text_start, run.text_length));
        } else if (run.kind == TerminalRun::Wide) {
            // Each alone in its two cells, so a fallback font's advance never
            // moves the grid: centred when narrower (a CJK glyph is often
            // about one and a half cells wide), cut to the cells when wider.
            const QFontMetrics metrics(font);
            const int slot = 2 * m_cell_width;
            for (int i = 0; i < run.text_length; ++i) {
                // In a run of this kind each UTF-16 unit stands for one character two cells wide,
                // so unit i starts at i * slot. With a slot of 16 and an advance of 12 the glyph
                // moves 2 pixels to the right.
                const QString glyph(text.at(run.text_start + i));
                const int left = x + i * slot;
                const int advance = metrics.horizontalAdvance(glyph);
                if (advance <= slot) {
                    painter.drawText(QPoint(left + (slot - advance) / 2, baseline), glyph);
                } else {
                    painter.save();
                    // IntersectClip keeps the clip of the exposed area as well; replacing it would
                    // let the glyph draw outside that area.
                    painter.setClipRect(QRect(left, y, slot, m_cell_height), Qt::IntersectClip);
                    painter.drawText(QPoint(left, baseline), glyph);
                    painter.restore();
                }
            }
        } else if (m_whole_runs && _is_ascii(text, run.text_start, run.text_length)) {
            painter.drawText(QPoint(x, baseline), text.mid(run.text_start, run.text_length));
        } else {
            // Each character is placed at its own cell, so a font whose advances differ from the
            // cell width cannot push the rest of the run off the grid.
            for (int i = 0; i < run.text_length; ++i) {
                const QChar ch = text.at(run.text_start + i);
                if (ch != QLatin1Char(' '))
                    painter.drawText(QPoint(x + i * m_cell_width, baseline), QString(ch));
            }
        }
        if (look.flags & TerminalAttributes::Underline) {
            // Held to the row's last pixel row, since a line below it would land in the next row,
            // which is painted later and may cover it.
            const int under = qMin(baseline + 1, y + m_cell_height - 1);
            const quint16 style = look.flags & TerminalAttributes::kUnderlineStyles;
            QPen pen(fg);
            if (style == TerminalAttributes::UnderlineDotted) pen.setStyle(Qt::DotLine);
            if (style == TerminalAttributes::UnderlineDashed) pen.setStyle(Qt::DashLine);
            painter.setPen(pen);
            if (style == TerminalAttributes::UnderlineCurly) {
                // Two-pixel strokes that alternate down and up: from x = 0 the first goes from
                // `under` to `under + 1`, the next one back. The phase comes from the x position
                // and not from the run's start.
                for (int at = x; at < x + width - 1; at += 2)
                    painter.drawLine(at, under + ((at / 2) % 2), at + 2, under + ((at / 2 + 1) % 2));
            } else {
                painter.drawLine(x, under, x + width - 1, under);
                // The second line is left out when the cell has no room for it.
                if (style == TerminalAttributes::UnderlineDouble && under + 2 < y + m_cell_height)
                    painter.drawLine(x, under + 2, x + width - 1, under + 2);
            }
            // Overline and strike use the solid pen again, not the dots or dashes of the
            // underline.
            painter.setPen(fg);
        }
        if (look.flags & TerminalAttributes::Overline) painter.drawLine(x, y, x + width - 1, y);
        if (look.flags & TerminalAttributes::Strike)
            painter.drawLine(x, y + m_cell_height / 2, x + width - 1, y + m_cell_height / 2);
    }

    // Find matches, then the selection, over the text.
    const auto by_line = [](const Match& match, qint64 value) { return match.line < value; };
    // The binary search needs m_matches in line order, which highlight_matches() provides by
    // adding them line by line. It avoids going through every match for every row painted.
    for (auto it = std::lower_bound(m_matches.begin(), m_matches.end(), absolute, by_line);
         it != m_matches.end() && it->line == absolute; ++it) {
        // Matches are stored as positions in the text, and a wide character takes two columns, so
        // they are converted before painting.
        const int from = line.column_of(it->start);
        const int to = line.column_of(it->start + it->length);
        const bool current =
            m_has_current && m_current.line == it->line && m_current.start == it->start;
        painter.fillRect(QRect(from * m_cell_width, y, (to - from) * m_cell_width, m_cell_height),
                         current ? QColor(0xff, 0x98, 0x00, 150) : QColor(0xff, 0xd5, 0x4f, 110));
    }
    if (m_has_selection) {
        // The head comes before the anchor when the user drags backwards.
        const Place start = std::min(m_anchor, m_head);
        const Place end = std::max(m_anchor, m_head);
        if (absolute >= start.line && absolute <= end.line) {
            int from = absolute == start.line ? start.column : 0;
            int to = absolute == end.line ? end.column : columns();
            if (m_unit == SelectionUnit::Block) {
                from = qMin(m_anchor.column, m_head.column);
                to = qMax(m_anchor.column, m_head.column);
            }
            if (to > from)
                painter.fillRect(
                    QRect(from * m_cell_width, y, (to - from) * m_cell_width, m_cell_height),
                    QColor(0x3e, 0x7b, 0xe8, 110));
        }
    }
    // The link under the pointer is underlined.
    if (!m_hover.address.isEmpty() && absolute >= m_hover.start.line &&
        absolute <= m_hover.end.line) {
        const int from = absolute == m_hover.start.line ? m_hover.start.column : 0;
        const int to = absolute == m_hover.end.line ? m_hover.end.column : columns();
        const int under = qMin(y + m_ascent + 2, y + m_cell_height - 1);
        painter.setPen(QColor(0x61, 0xaf, 0xef));
        painter.drawLine(from * m_cell_width, under, to * m_cell_width - 1, under);
    }
}

void TerminalView::_scroll_to_line(int index) {
    QScrollBar* bar = verticalScrollBar();
    const int top = bar->value();
    if (index >= top && index < top + screen_rows()) return;
    bar->setValue(qBound(0, index - screen_rows() / 2, bar->maximum()));
}

// m_follow is set as well as the bar, because lines pushed since the last frame are not in its
// range yet. The next frame then goes on to the new bottom.
void TerminalView::_scroll_to_bottom() {
    m_follow = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

bool TerminalView::focusNextPrevChild(bool) {
    return false;  // Tab belongs to the shell
}

// Tells events of a widget inside the view from the view's own. The viewport is a descendant too,
// but focus there counts as the view's, so it is ruled out by name.
bool TerminalView::_from_child(QEvent* event) const {
    // A key or a composed text that a widget inside the view (the find bar,
    // a field of it) left unhandled comes up here; it was never typed at the
    // shell.
    switch (event->type()) {
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::InputMethod: {
            const QWidget* focus = QApplication::focusWidget();
            return focus && focus != this && focus != viewport() && isAncestorOf(focus);
        }
        default:
            return false;
    }
}

bool TerminalView::event(QEvent* event) {
    if (_from_child(event)) {
        // Neither the shell's nor, for a shortcut, the window's.
        if (event->type() != QEvent::ShortcutOverride) event->accept();
        return event->type() != QEvent::ShortcutOverride;
    }
    // Every key goes to the shell, even one the window has a shortcut for.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press instead
        // of running the matching shortcut. The keypad flag is taken out first, so keypad keys
        // compare like the others.
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool ctrl_shift = mods == (Qt::ControlModifier | Qt::ShiftModifier);
        // Ctrl+Shift+F stays the window's: it opens the find bar. So do the
        // keys that switch between sessions, Ctrl+Tab, Ctrl+Shift+Tab and
        // Alt+1...9; a window with one session leaves them to the shell.
        const int code = key->key();
        // With Shift held, Qt usually reports Tab as Key_Backtab, so both codes are tested.
        const bool switches = (mods == Qt::ControlModifier && code == Qt::Key_Tab) ||
                              (ctrl_shift && (code == Qt::Key_Backtab || code == Qt::Key_Tab)) ||
                              (mods == Qt::AltModifier && code >= Qt::Key_1 && code <= Qt::Key_9);
        if (!(ctrl_shift && code == Qt::Key_F) && !switches) {
            event->accept();
            return true;
        }
    }
    // Handled before the base class, which tries Tab and Backtab as keys that move the focus.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// The view's own keys come first: zoom, copy, paste, find and paging through the scrollback. The
// rest goes to the emulator, which decides what bytes a key sends.
void TerminalView::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (_zoom_key(key, mods)) return;
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (key == Qt::Key_C) return copy();
        if (key == Qt::Key_V) return paste_clipboard();
        if (key == Qt::Key_F) return open_find_bar();
    }
    if (mods == Qt::ShiftModifier && (key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
        QScrollBar* bar = verticalScrollBar();
        // Moves by a full screen; the bar holds the result within its range.
        bar->setValue(bar->value() + (key == Qt::Key_PageUp ? -1 : 1) * screen_rows());
        return;
    }
    // The keypad's keys keep Qt::KeypadModifier: they send other bytes. Qt
    // tells NumLock only in X11's key state, as Mod2; elsewhere it counts as on.
    const bool num_lock =
        QApplication::platformName() != QLatin1String("xcb") || (event->nativeModifiers() & 0x10);
    // Only a key the emulator takes brings the view to the bottom and shows the cursor again.
    // Others, such as a modifier alone, should not disturb someone reading the scrollback.
    if (m_emulator->key_press(key, event->modifiers(), event->text(), num_lock)) {
        _scroll_to_bottom();
        _send_output();
        _update_blink();
    }
    // Accepted even when it sent nothing, so the key does not travel on to the parent widget.
    event->accept();
}

bool TerminalView::_zoom_key(int key, Qt::KeyboardModifiers modifiers) {
    if (modifiers != (Qt::ControlModifier | Qt::ShiftModifier)) return false;
    // The key as the layout gives it with Shift held, or as printed on it.
    switch (key) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            zoom_in();
            return true;
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
            zoom_out();
            return true;
        case Qt::Key_0:
        case Qt::Key_ParenRight:
            zoom_reset();
            return true;
        default:
            return false;
    }
}

// Sends text the input method has finished and keeps the text still being composed, which
// paintEvent() draws. One event can carry both, so the finished part is sent before the new
// composition replaces the old.
void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) {
        m_emulator->send_text(event->commitString());
        _scroll_to_bottom();
        _send_output();
    }
    // The text being composed is drawn at the cursor until it is committed.
    m_preedit = event->preeditString();
    // The editing place is the end of the composed text unless an attribute names another, which
    // is held within the text.
    m_preedit_cursor = m_preedit.size();
    for (const QInputMethodEvent::Attribute& attribute : event->attributes())
        if (attribute.type == QInputMethodEvent::Cursor)
            m_preedit_cursor = qBound(0, attribute.start, m_preedit.size());
    viewport()->update();
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
    if (query == Qt::ImCursorRectangle || query == Qt::ImAnchorRectangle) {
        // The input method's candidate window goes by the cursor, or by the
        // place being edited in the text it composes.
        const QPoint cursor = m_emulator->cursor();
        const int row = m_emulator->scrollback_size() + cursor.y() - top_line();
        int cells = 0;
        // Counted in cells up to the editing place, so the candidate window follows it through
        // wide characters.
        for (const uint ch : m_preedit.left(m_preedit_cursor).toUcs4())
            cells += qMax(1, CharWidth::of(ch));
        // The rectangle is worked out in viewport coordinates, while Qt expects those of the view
        // itself.
        return QRect((cursor.x() + cells) * m_cell_width, row * m_cell_height, m_cell_width,
                     m_cell_height)
            .translated(viewport()->pos());
    }
    if (query == Qt::ImEnabled) return true;
    if (query == Qt::ImFont) return m_font;
    if (query == Qt::ImHints)
        return int(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhMultiLine);
    // No surrounding text is offered, so position 0 in an empty string is the matching answer.
    if (query == Qt::ImCursorPosition || query == Qt::ImAnchorPosition) return 0;
    if (query == Qt::ImSurroundingText || query == Qt::ImCurrentSelection) return QString();
    return QAbstractScrollArea::inputMethodQuery(query);
}

// Gives the boundary between cells nearest to the point, which suits a selection's ends. With
// 8-pixel cells x = 3 gives column 0 and x = 5 gives column 1, and the result can equal columns(),
// the right edge. Points outside are held to the nearest row and column, so a drag may leave the
// view. Callers that want the cell under the pointer subtract half a cell first.
TerminalView::Place TerminalView::_place_at(const QPoint& point) const {
    const int row = qBound(0, point.y() / m_cell_height, screen_rows() - 1);
    const int column = qBound(0, (point.x() + m_cell_width / 2) / m_cell_width, columns());
    return Place{_first_line() + top_line() + row, column};
}

// While the view is scrolled back, its rows are not the application's screen, so positions in it
// would mean nothing there and the mouse stays with the view.
bool TerminalView::_wants_mouse(const QMouseEvent* event) const {
    // Shift keeps selection for the user, as in other terminals.
    return m_emulator->mouse_mode() != TerminalEmulator::MouseNone && m_follow &&
           !(event->modifiers() & Qt::ShiftModifier);
}

void TerminalView::_mouse_to_application(const QPoint& point, int button, bool pressed,
                                         Qt::KeyboardModifiers modifiers) {
    m_emulator->mouse(point.y() / m_cell_height, point.x() / m_cell_width, button, pressed,
                      modifiers);
    _send_output();
}

namespace {
// The emulator's button numbers; 0 stands for no button or an unknown one. Wheel steps are sent as
// 4 and 5 by wheelEvent().
int _button_number(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return 1;
        case Qt::MiddleButton:
            return 2;
        case Qt::RightButton:
            return 3;
        default:
            return 0;
    }
}
}  // namespace

// A press is offered in turn to a link under Ctrl, to an application that takes the mouse, and
// then to selection or paste.
void TerminalView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const Qt::KeyboardModifiers mods = event->modifiers();
    // Ctrl+click opens a link, whatever the application does with the mouse.
    if (event->button() == Qt::LeftButton && (mods & Qt::ControlModifier)) {
        const Link link = _link_at(_place_at(event->pos() - QPoint(m_cell_width / 2, 0)));
        if (!link.address.isEmpty()) {
            _activate_link(link);
            return;
        }
    }
    // The right button is kept back so that the context menu stays available while an application
    // uses the mouse.
    if (_wants_mouse(event) && event->button() != Qt::RightButton) {
        _mouse_to_application(event->pos(), _button_number(event->button()), true, mods);
        return;
    }
    if (event->button() == Qt::LeftButton) {
        const Place at = _place_at(event->pos());
        m_drag_point = event->pos();
        // Qt reports a third click as a plain press, so it is recognised by its time and distance
        // from the double click before it.
        const bool third_click =
            m_double_click.isValid() &&
            m_double_click.elapsed() < QApplication::doubleClickInterval() &&
            (event->pos() - m_double_click_at).manhattanLength() <=
                QApplication::startDragDistance();
        // Used once, so that a fourth click starts a new selection instead of picking the line
        // again.
        m_double_click.invalidate();
        if (third_click) {
            // The whole line, wrapped rows included.
            _line_at(_place_at(event->pos() - QPoint(m_cell_width / 2, 0)), &m_unit_start,
                     &m_unit_end);
            m_unit = SelectionUnit::Lines;
            m_anchor = m_unit_start;
            m_head = m_unit_end;
            m_has_selection = true;
            m_selecting = true;
        } else if ((mods & Qt::ShiftModifier) && m_has_selection) {
            // Shift+click moves the selection's free end here.
            m_selecting = true;
            // m_unit is left as it was, so a selection made by words or lines goes on growing by
            // them.
            _extend_selection(at);
        } else {
            m_unit = (mods & Qt::AltModifier) ? SelectionUnit::Block : SelectionUnit::Characters;
            m_selecting = true;
            // A click alone selects nothing. The first move that brings the head away from the
            // anchor makes it a selection, in _extend_selection().
            m_has_selection = false;
            m_anchor = m_head = at;
        }
        viewport()->update();
    } else if (event->button() == Qt::MiddleButton) {
        const QClipboard* clipboard = QApplication::clipboard();
        // On platforms with a primary selection the middle button pastes that; elsewhere it falls
        // back to the clipboard.
        paste_text(clipboard->text(clipboard->supportsSelection() ? QClipboard::Selection
                                                                  : QClipboard::Clipboard));
    }
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_selecting) _hover(event->pos(), event->modifiers());
    // A drag that began as a selection stays one, even if the application asks for the mouse
    // halfway through.
    if (_wants_mouse(event) && !m_selecting) {
        // The modes are compared by order: from MouseDrag upwards, movement is reported, as button
        // 0 not pressed.
        if (m_emulator->mouse_mode() >= TerminalEmulator::MouseDrag)
            _mouse_to_application(event->pos(), 0, false, event->modifiers());
        return;
    }
    if (!m_selecting) return;
    // Kept for _edge_scroll(), since a pointer held still outside the view sends no more move
    // events.
    m_drag_point = event->pos();
    // Past the top or the bottom the view scrolls while the button is held.
    const bool past_edge = event->pos().y() < 0 || event->pos().y() >= viewport()->height();
    // A running timer is not started again, or steady movement outside the view would keep
    // delaying the scroll.
    if (past_edge && !m_edge_timer.isActive()) m_edge_timer.start();
    if (!past_edge) m_edge_timer.stop();
    _extend_selection(_place_at(event->pos()));
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    if (_wants_mouse(event) && !m_selecting) {
        _mouse_to_application(event->pos(), _button_number(event->button()), false,
                              event->modifiers());
        return;
    }
    if (!m_selecting) return;
    m_selecting = false;
    m_edge_timer.stop();
    // After a click without a drag there is no selection, so the primary selection of the desktop
    // keeps its content.
    if (m_has_selection) _selection_made();
}

// Qt sends this in place of the second press. Where the click is not for picking a word it is
// passed on as a press, so an application sees both clicks.
void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (_wants_mouse(event) || event->button() != Qt::LeftButton ||
        (event->modifiers() & Qt::ControlModifier)) {
        mousePressEvent(event);
        return;
    }
    // Noted even when no word is found here, so a third click still picks the line.
    m_double_click.start();
    m_double_click_at = event->pos();
    // The word under the pointer; a drag from here goes on by words.
    const Place at = _place_at(event->pos() - QPoint(m_cell_width / 2, 0));
    if (!_word_at(at, &m_unit_start, &m_unit_end)) return;
    m_unit = SelectionUnit::Words;
    m_anchor = m_unit_start;
    m_head = m_unit_end;
    m_has_selection = true;
    m_selecting = true;
    viewport()->update();
}

// The wheel zooms with Ctrl alone, goes to an application that takes the mouse, becomes arrow keys
// on the alternate screen, or scrolls the view. Shift skips the two middle cases.
void TerminalView::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (delta == 0) return;
    // One notch is 120 units. A delta of 240 makes two steps, and a touchpad's 30 still makes one.
    const int steps = qMax(1, qAbs(delta) / 120);
    const bool up = delta > 0;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    if (event->modifiers() == Qt::ControlModifier) {
        for (int i = 0; i < steps; ++i) up ? zoom_in() : zoom_out();
    } else if (!shift && m_follow && m_emulator->mouse_mode() != TerminalEmulator::MouseNone) {
        const QPoint point = event->position().toPoint();
        for (int i = 0; i < steps; ++i)
            _mouse_to_application(point, up ? 4 : 5, true, event->modifiers());
    } else if (!shift && m_emulator->alternate_screen()) {
        // A full-screen program has no scrollback here: the wheel moves its view.
        for (int i = 0; i < steps * kWheelLines; ++i)
            m_emulator->key_press(up ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier, QString());
        _send_output();
    } else {
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->value() + (up ? -1 : 1) * steps * kWheelLines);
    }
    event->accept();
}

// Moves the free end of the selection to `to`, rounded out to the unit chosen when it began.
void TerminalView::_extend_selection(const Place& to) {
    switch (m_unit) {
        case SelectionUnit::Characters:
        case SelectionUnit::Block:
            m_head = to;
            break;
        case SelectionUnit::Words:
        case SelectionUnit::Lines: {
            // Whole words or lines on both sides of the one first picked.
            Place start = to;
            Place end = to;
            if (m_unit == SelectionUnit::Lines)
                _line_at(to, &start, &end);
            else if (!_word_at(to, &start, &end))
                start = end = to;
            // The anchor changes sides so that the word first picked stays in. With that word at
            // columns 10 to 15, dragging back to a word at 2 to 6 selects 15 back to 2; dragging
            // on to one at 20 to 24 selects 10 to 24.
            if (to < m_unit_start) {
                m_anchor = m_unit_end;
                m_head = start;
            } else {
                m_anchor = m_unit_start;
                m_head = std::max(end, m_unit_end);
            }
            break;
        }
    }
    // With both ends at one place nothing is selected, so copying stays disabled and nothing is
    // painted.
    m_has_selection = !(m_head == m_anchor);
    viewport()->update();
}

// Repeats while the button is held past an edge. _place_at() holds the remembered point to the
// edge row, so after each scrolled line the selection reaches the line that has just come into
// view.
void TerminalView::_edge_scroll() {
    if (!m_selecting) {
        m_edge_timer.stop();
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->value() + (m_drag_point.y() < 0 ? -1 : 1));
    _extend_selection(_place_at(m_drag_point));
}

// Walks back over soft wraps to the row where the line began. If that row has left the scrollback,
// the oldest one kept serves as the start.
qint64 TerminalView::_logical_start(qint64 line_number) const {
    int index = _index_of(line_number);
    while (index > 0 && line(index - 1).wrapped) --index;
    return _first_line() + index;
}

// The text of a wrapped line from its first row, `start`. When asked, it also tells where row
// `line_number` begins in it: two full rows of 80 characters before it give 160.
QString TerminalView::_logical_text(qint64 start, int* position_of_line, qint64 line_number) const {
    int own = 0;
    const int first = _index_of(start);
    const QString text = _searched_text(first, &own);
    if (position_of_line) {
        int position = 0;
        for (int index = first; index < _index_of(line_number); ++index)
            position += line(index).text.size();
        *position_of_line = position;
    }
    return text;
}

// Finds the word at a place as a half-open range. It returns false, with both results untouched,
// when the place is off the text or on a character that is not part of a word.
bool TerminalView::_word_at(const Place& at, Place* start, Place* end) const {
    const int index = _index_of(at.line);
    if (index < 0 || index >= line_count()) return false;
    // Words run on across a soft wrap: a long path comes whole.
    const qint64 first = _logical_start(at.line);
    int offset = 0;
    const QString text = _logical_text(first, &offset, at.line);
    const int position = offset + line(index).position_of(at.column);
    // The position can lie past the text: a click right of a line's end, or a row beyond the
    // length that _searched_text() gathers.
    if (position >= text.size() || !_word_character(text.at(position))) return false;
    int from = position;
    int to = position;
    while (from > 0 && _word_character(text.at(from - 1))) --from;
    while (to < text.size() && _word_character(text.at(to))) ++to;
    *start = _place_after(first, from);
    *end = _place_after(first, to);
    // A place at the very end of a wrapped row is the next row's start.
    return true;
}

// Covers every row of the wrapped line, from column 0 of the first to the last cell of the last.
void TerminalView::_line_at(const Place& at, Place* start, Place* end) const {
    const qint64 first = _logical_start(at.line);
    int index = _index_of(first);
    while (index + 1 < line_count() && line(index).wrapped) ++index;
    *start = Place{first, 0};
    *end = Place{_first_line() + index, line(index).cells()};
}

void TerminalView::_selection_made() {
    // Only the primary selection: the clipboard is the user's, changed only
    // by Ctrl+Shift+C or "复制".
    QClipboard* clipboard = QApplication::clipboard();
    if (clipboard->supportsSelection())
        clipboard->setText(selected_text(), QClipboard::Selection);
    _remember_selected_rows();
}

// Keeps the selected rows' text for _check_selection() to compare. Rows in the scrollback are left
// out as their text no longer changes. The key is the absolute number, so a row is still found
// after it has scrolled up.
void TerminalView::_remember_selected_rows() {
    m_selected_rows.clear();
    const qint64 screen_first = _first_line() + m_emulator->scrollback_size();
    const qint64 last = std::max(m_anchor, m_head).line;
    for (qint64 at = qMax(std::min(m_anchor, m_head).line, screen_first); at <= last; ++at)
        m_selected_rows.insert(at, line(_index_of(at)).text);
}

// Drops a finished selection once its text is gone or changed, so that what is marked is what
// would be copied. During a drag it stays, because the remembered rows are written only when the
// drag ends.
void TerminalView::_check_selection() {
    if (!m_has_selection || m_selecting) return;
    const Place start = std::min(m_anchor, m_head);
    // Its first line has left the scrollback.
    if (start.line < _first_line()) return _drop_selection();
    // A selected row on the screen whose text changed.
    const qint64 screen_first = _first_line() + m_emulator->scrollback_size();
    for (auto it = m_selected_rows.constBegin(); it != m_selected_rows.constEnd(); ++it) {
        if (it.key() < screen_first) continue;  // scrolled up, as it was
        const int index = _index_of(it.key());
        // A row number past the end means that the row no longer exists, as after the screen has
        // lost lines.
        if (index >= line_count() || line(index).text != it.value()) return _drop_selection();
    }
}

void TerminalView::_drop_selection() {
    if (!m_has_selection && m_selected_rows.isEmpty()) return;
    m_has_selection = false;
    m_selected_rows.clear();
    viewport()->update();
}

// Finds the link in a cell: first one the application marked, then an address in the text itself.
// An empty address in the result means there is none.
TerminalView::Link TerminalView::_link_at(const Place& at) const {
    const int index = _index_of(at.line);
    if (index < 0 || index >= line_count()) return Link();
    const TerminalLine current = line(index);
    // A link the application marked (OSC 8): the cells that carry it.
    for (int i = 0; i < current.runs.size(); ++i) {
        const TerminalRun& run = current.runs.at(i);
        if (at.column < run.column || at.column >= run.column + run.cells) continue;
        const quint16 number = run.attributes.link;
        const QString address = number ? m_emulator->link_uri(number) : QString();
        // A marked cell whose address is not known counts as unmarked, and the text is searched
        // instead.
        if (address.isEmpty()) break;
        // A change of colour or weight inside a link splits it into several runs with the same
        // number. They are joined again, within this row, so the whole link is underlined.
        int first = i;
        int last = i;
        while (first > 0 && current.runs.at(first - 1).attributes.link == number) --first;
        while (last + 1 < current.runs.size() && current.runs.at(last + 1).attributes.link == number)
            ++last;
        const TerminalRun& end = current.runs.at(last);
        return Link{Place{at.line, current.runs.at(first).column},
                    Place{at.line, end.column + end.cells}, address};
    }
    // An address in the text, across soft wraps.
    const qint64 first = _logical_start(at.line);
    int offset = 0;
    const QString text = _logical_text(first, &offset, at.line);
    const int position = offset + current.position_of(at.column);
    for (const LinkFinder::Link& found : LinkFinder::find(text))
        if (position >= found.start && position < found.start + found.length)
            return Link{_place_after(first, found.start),
                        _place_after(first, found.start + found.length), found.address};
    return Link();
}

void TerminalView::_hover(const QPoint& point, Qt::KeyboardModifiers) {
    const bool inside = viewport()->rect().contains(point);
    const Link link = inside ? _link_at(_place_at(point - QPoint(m_cell_width / 2, 0))) : Link();
    // Moves within one link end here, so the tooltip, the pointer shape and the repaint are
    // touched only when the link changes.
    if (link.address == m_hover.address && link.start == m_hover.start) return;
    m_hover = link;
    viewport()->setCursor(link.address.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
    set_plain_tooltip(viewport(),
                      link.address.isEmpty()
                          ? QString()
                          : QStringLiteral("Ctrl+单击打开：%1").arg(_shown_link(link.address)));
    viewport()->update();
}

void TerminalView::_activate_link(const Link& link) {
    // Another scheme (a file, a program's own), or a web address that hides
    // its host behind a user name or characters a browser has to escape,
    // opens only when the user says so.
    if (!LinkAddress::opens_without_asking(link.address) &&
        !Dialogs::question(this, QStringLiteral("打开链接"),
                           QStringLiteral("打开此链接？\n%1").arg(_shown_link(link.address)),
                           QStringLiteral("打开"), QStringLiteral("取消")))
        return;
    // The same target() the question and the tooltip show, so the user sees the address that will
    // be opened.
    emit link_activated(LinkAddress::target(link.address));
}

// The text mask applies here too, so that what it hides in the output does not show up in a
// tooltip or a question.
QString TerminalView::_shown_link(const QString& address) const {
    const QString shown = LinkAddress::shown(LinkAddress::target(address));
    return m_mask ? m_mask->mask(shown) : shown;
}

void TerminalView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // The emulator may have something to send about the focus, so its output is collected straight
    // after.
    m_emulator->focus_changed(true);
    _send_output();
    _update_blink();
    viewport()->update();
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    m_emulator->focus_changed(false);
    _send_output();
    _update_blink();
    viewport()->update();
}

// The text from one place up to another, the end not included. `from` must not come after `to`.
// When the first line has left the scrollback, the copy begins at column 0 of the oldest line
// kept.
QString TerminalView::_text_between(const Place& from, const Place& to) const {
    QString text;
    const qint64 first = _first_line();
    for (qint64 at = qMax(from.line, first); at <= to.line; ++at) {
        const int index = _index_of(at);
        if (index >= line_count()) break;
        const TerminalLine current = line(index);
        const int start = at == from.line ? current.position_of(from.column) : 0;
        const int end = at == to.line ? current.position_of(to.column) : current.text.size();
        QString part = current.text.mid(start, qMax(0, end - start));
        // Blanks that fill the row are dropped where the line ends. The last row keeps them,
        // because there the user chose the end.
        if (at != to.line && !current.wrapped)
            while (part.endsWith(QLatin1Char(' '))) part.chop(1);
        text += part;
        // A wrapped row's text goes on in the next row: one line when copied.
        if (at != to.line && !current.wrapped) text += QLatin1Char('\n');
    }
    return text;
}

// One row's text with the rows it wrapped into behind it, so a search can match across the wrap.
// `own_length` is the length of the first row alone: callers accept a match only if it starts
// within it, so each is found once, in the row where it begins.
QString TerminalView::_searched_text(int index, int* own_length) const {
    TerminalLine current = line(index);
    QString text = current.text;
    *own_length = text.size();
    // A match may run on into the rows the line wrapped into.
    const int count = line_count();
    // The length is tested before a row is added, so the text can pass the limit by one row: with
    // rows of 80 characters, 4080 still takes another and ends at 4160.
    for (int next = index + 1; current.wrapped && next < count && text.size() < 4096; ++next) {
        current = line(next);
        text += current.text;
    }
    return text;
}

TerminalView::Place TerminalView::_place_after(qint64 line_number, int position) const {
    int index = _index_of(line_number);
    TerminalLine current = line(index);
    while (position > current.text.size() && current.wrapped && index + 1 < line_count()) {
        position -= current.text.size();
        ++index;
        ++line_number;
        current = line(index);
    }
    return Place{line_number, current.column_of(qMin(position, current.text.size()))};
}

// The same columns from each row. Rows are joined by newlines even where the text wrapped, since a
// block is copied as it looks; a row too short to reach the block gives an empty line.
QString TerminalView::_block_text(const Place& from, const Place& to) const {
    const int left = qMin(from.column, to.column);
    const int right = qMax(from.column, to.column);
    QStringList rows;
    for (qint64 at = qMax(from.line, _first_line()); at <= to.line; ++at) {
        const int index = _index_of(at);
        if (index >= line_count()) break;
        const TerminalLine current = line(index);
        // A wide character the left edge cuts is in; one the right edge cuts
        // is out.
        const int start = current.position_of(left);
        const int end = right >= current.cells() ? current.text.size() : current.position_of(right);
        QString part = current.text.mid(start, qMax(0, end - start));
        while (part.endsWith(QLatin1Char(' '))) part.chop(1);
        rows << part;
    }
    return rows.join(QLatin1Char('\n'));
}

QString TerminalView::selected_text() const {
    if (!m_has_selection) return QString();
    const Place from = std::min(m_anchor, m_head);
    const Place to = std::max(m_anchor, m_head);
    return m_unit == SelectionUnit::Block ? _block_text(from, to) : _text_between(from, to);
}

void TerminalView::select_all() {
    // Output still queued belongs to "all", and parsing it afterwards would move or change what
    // was selected.
    flush();
    m_unit = SelectionUnit::Characters;
    m_anchor = Place{_first_line(), 0};
    m_head = Place{_first_line() + line_count() - 1, columns()};
    m_has_selection = true;
    _selection_made();
    viewport()->update();
}

void TerminalView::copy() {
    const QString text = selected_text();
    // Without a selection the clipboard keeps what it has.
    if (text.isEmpty()) return;
    QApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void TerminalView::paste_clipboard() {
    paste_text(QApplication::clipboard()->text());
}

void TerminalView::paste_text(const QString& text) {
    if (text.isEmpty()) return;
    // Several lines into a program that cannot tell a paste from typing
    // would run at once: ask first.
    if (m_confirm_paste && !m_emulator->bracketed_paste()) {
        QString lines = text;
        // The pair is replaced before the single carriage return; the other way round, each CRLF
        // would count as two lines.
        lines.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        if (lines.contains(QLatin1Char('\n'))) {
            // "a\nb" has one newline and counts as two lines, while "a\nb\n" has two and also
            // counts as two. A single line with a newline at its end is asked about as well, since
            // it would run too.
            int count = lines.count(QLatin1Char('\n'));
            if (!lines.endsWith(QLatin1Char('\n'))) ++count;
            if (!Dialogs::question(this, QStringLiteral("粘贴"),
                                   QStringLiteral("粘贴 %1 行文本？").arg(count),
                                   QStringLiteral("粘贴"), QStringLiteral("取消")))
                return;
        }
    }
    // Pasted text is data: no control in it may end the paste or act.
    m_emulator->paste(text);
    _scroll_to_bottom();
    _send_output();
}

void TerminalView::set_terminal_font(const QFont& chosen) {
    QFont font = m_chosen_font;
    if (!chosen.family().isEmpty()) font.setFamily(chosen.family());
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    // A font set in pixels reports -1 as its point size, and the present base size is then kept.
    // The base is also what zoom_reset() goes back to.
    m_base_point_size = qBound(kMinPointSize, chosen.pointSize() > 0 ? chosen.pointSize()
                                                                      : m_base_point_size,
                               kMaxPointSize);
    font.setPointSize(m_base_point_size);
    m_chosen_font = font;
    setFont(font);
    _update_metrics();
}

void TerminalView::zoom_in() {
    _set_point_size(m_chosen_font.pointSize() + 1);
}

void TerminalView::zoom_out() {
    _set_point_size(m_chosen_font.pointSize() - 1);
}

// Zooming changes only the chosen font's size, so the base size is still there to return to.
void TerminalView::zoom_reset() {
    _set_point_size(m_base_point_size);
}

void TerminalView::_set_point_size(int size) {
    size = qBound(kMinPointSize, size, kMaxPointSize);
    // At either limit another step changes nothing, so the metrics and the grid are not worked out
    // again.
    if (size == m_chosen_font.pointSize()) return;
    m_chosen_font.setPointSize(size);
    setFont(m_chosen_font);
    // The metrics, the cell count and then the server follow.
    _update_metrics();
}

void TerminalView::set_scrollback_lines(int lines) {
    // Kept so that reset() can give the same limit to the new emulator. Zero or less means no
    // scrollback.
    m_scrollback_lines = qMax(0, lines);
    m_emulator->set_scrollback_limit(m_scrollback_lines);
    // A lower limit may drop lines at once. The frame sees the scrollback shrink with no lines
    // pushed, counts the difference as dropped and moves a scrolled-back view along with its text.
    _frame();
}

// Queued output is parsed first, so the lines it pushes off the screen are cleared as well. The
// selection, the hovered link and the matches go too, since they may lie in lines about to be
// removed.
void TerminalView::clear_scrollback() {
    flush();
    _drop_selection();
    m_hover = Link();
    m_matches.clear();
    m_has_current = false;
    m_emulator->clear_scrollback();
    m_follow = true;
    _frame();
    viewport()->update();
}

void TerminalView::set_cursor_blink(bool on) {
    m_blink = on;
    _update_blink();
}

void TerminalView::set_confirm_paste(bool on) {
    m_confirm_paste = on;
}

void TerminalView::_update_blink() {
    // Shown again at once after typing; the timer runs only while it blinks,
    // so an idle session with blinking off costs nothing.
    const bool was_hidden = std::exchange(m_blink_hidden, false);
    if (m_blink && hasFocus())
        m_blink_timer.start();
    else
        m_blink_timer.stop();
    if (was_hidden) viewport()->update();
}

// Starts a flash unless one began less than kBellGapMs ago. A timer that is not yet valid means
// that no bell has rung, so the first one always flashes.
void TerminalView::_bell() {
    if (m_last_bell.isValid() && m_last_bell.elapsed() < kBellGapMs) return;
    m_last_bell.start();
    m_flashing = true;
    ++m_bell_flashes;
    m_flash_timer.start();
    viewport()->update();
}

// Builds a new menu each time, so the copy entry reflects the present selection. The caller
// deletes it when done, as contextMenuEvent() does; otherwise it would live as long as the view.
QMenu* TerminalView::create_context_menu() {
    auto* menu = new QMenu(this);
    QAction* copy_action = menu->addAction(QStringLiteral("复制"), this, &TerminalView::copy);
    copy_action->setEnabled(m_has_selection);
    // The shortcuts here show the keys in the menu; while the view has the focus, keyPressEvent()
    // acts on them.
    copy_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+C")));
    QAction* paste_action =
        menu->addAction(QStringLiteral("粘贴"), this, &TerminalView::paste_clipboard);
    paste_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+V")));
    menu->addSeparator();
    QAction* find = menu->addAction(QStringLiteral("查找..."), this, &TerminalView::open_find_bar);
    find->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F")));
    menu->addAction(QStringLiteral("保存输出..."), this, &TerminalView::save_output);
    menu->addAction(QStringLiteral("清除回滚"), this, &TerminalView::clear_scrollback);
    if (!m_session_actions.isEmpty()) {
        menu->addSeparator();
        // addActions() does not take ownership, so these actions outlive the menu and can be used
        // again in the next.
        menu->addActions(m_session_actions);
    }
    return menu;
}

void TerminalView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = create_context_menu();
    menu->exec(event->globalPos());
    delete menu;
}

void TerminalView::open_find_bar() {
    // The search should start with the text that has arrived, including what is still queued.
    flush();
    m_find_bar->open();
}

void TerminalView::save_output() {
    flush();
    save_output_to_file(this, all_text());
}

// Offers the selection as text to search for. One with a newline gives nothing, because the search
// works within single lines.
QString TerminalView::find_selection() const {
    const QString selected = selected_text();
    return selected.contains(QLatin1Char('\n')) ? QString() : selected;
}

// Collects up to `limit` matches for painting and returns how many. A result equal to the limit
// can mean that there are more. An empty text clears the old matches and returns 0.
int TerminalView::highlight_matches(const QString& text, bool case_sensitive, int limit) {
    flush();
    m_matches.clear();
    const Qt::CaseSensitivity cs = case_sensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const qint64 first = _first_line();
    const int count = line_count();
    for (int i = 0; i < count && m_matches.size() < limit && !text.isEmpty(); ++i) {
        int own = 0;
        const QString current = _searched_text(i, &own);
        // The next search starts one character on, so overlapping matches count: "aa" is found in
        // "aaaa" at 0, 1 and 2.
        for (int at = current.indexOf(text, 0, cs);
             at >= 0 && at < own && m_matches.size() < limit; at = current.indexOf(text, at + 1, cs))
            m_matches.append(Match{first + i, at, static_cast<int>(text.size())});
    }
    viewport()->update();
    return m_matches.size();
}

// Searches from a place through all lines and round to the start again. Callers make sure there is
// at least one line, since the index is taken modulo the count.
bool TerminalView::_search(const QString& text, Qt::CaseSensitivity cs, bool backward,
                           qint64 from_line, int position, Match* found) const {
    const qint64 first = _first_line();
    const int count = line_count();
    int index = qBound(0, _index_of(from_line), count - 1);
    // Every line once, the starting one on both sides of the start.
    for (int step = 0; step <= count; ++step) {
        int own = 0;
        const QString current = _searched_text(index, &own);
        int at = -1;
        // Backwards, the match must start before the position: a current match at 12 gives 11 as
        // the last place to try. Position 0 is handled apart, because lastIndexOf() takes -1 as
        // the last character and would search the whole line.
        if (step == 0)
            at = backward ? (position > 0 ? current.lastIndexOf(text, qMin(position, own) - 1, cs)
                                          : -1)
                          : current.indexOf(text, position, cs);
        else
            at = backward ? current.lastIndexOf(text, own - 1, cs) : current.indexOf(text, 0, cs);
        // A match starting in a later row of the wrapped line is left to that row. This also
        // rejects any result for an empty row.
        if (at >= own) at = -1;
        if (at >= 0) {
            *found = Match{first + index, at, static_cast<int>(text.size())};
            return true;
        }
        // Adding the count before the modulo keeps the index from going negative: with five lines,
        // going back from 0 gives 4.
        index = backward ? (index + count - 1) % count : (index + 1) % count;
    }
    return false;
}

// Finds the next match, selects it and brings it into view. The search starts at the current match
// if its line is still kept; otherwise forwards from the top line on show, or backwards from the
// very end.
bool TerminalView::find_match(const QString& text, bool case_sensitive, bool backward,
                              bool restart) {
    flush();
    if (text.isEmpty() || line_count() == 0) return false;
    const Qt::CaseSensitivity cs = case_sensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    qint64 from_line = _first_line() + top_line();
    int position = 0;
    if (m_has_current && m_current.line >= _first_line()) {
        from_line = m_current.line;
        // Going forwards, the next match must start after this one. With `restart` the present one
        // is tried again, so typing "err" after "er" stays in place if it still fits.
        position = restart || backward ? m_current.start : m_current.start + 1;
    } else if (backward) {
        from_line = _first_line() + line_count() - 1;
        // One past the length; _search() cuts it to the line's length, so the last character is
        // tried as well.
        position = line(line_count() - 1).text.size() + 1;
    }
    Match found;
    if (!_search(text, cs, backward, from_line, position, &found)) {
        // No match leaves nothing selected from the search before, so an old match does not pass
        // for a new one.
        _drop_found_selection();
        viewport()->update();
        return false;
    }
    m_current = found;
    m_has_current = true;
    const TerminalLine shown = line(_index_of(found.line));
    m_anchor = Place{found.line, shown.column_of(found.start)};
    m_head = _place_after(found.line, found.start + found.length);
    m_has_selection = true;
    m_unit = SelectionUnit::Characters;
    // Like a selection made with the pointer, it goes when its cells change.
    _remember_selected_rows();
    m_follow = false;
    _scroll_to_line(_index_of(found.line));
    // Worked out again here because _scroll_to_line() leaves the bar alone when the match is
    // already on show, and scrollContentsBy() then does not run.
    m_follow = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    viewport()->update();
    return true;
}

// Removes the marks of a search but leaves the view where it is, so the user can read on from the
// last match.
void TerminalView::clear_highlights() {
    m_matches.clear();
    _drop_found_selection();
    viewport()->update();
}

void TerminalView::_drop_found_selection() {
    // The match a find selected, unless the user has made another selection
    // since.
    if (m_has_current && m_has_selection && !m_selecting && m_current.line >= _first_line() &&
        _index_of(m_current.line) < line_count()) {
        // The ends are worked out just as find_match() set them, so a selection that differs at
        // either end is taken as the user's and kept.
        const TerminalLine shown = line(_index_of(m_current.line));
        const Place start{m_current.line, shown.column_of(m_current.start)};
        if (m_anchor == start &&
            m_head == _place_after(m_current.line, m_current.start + m_current.length))
            _drop_selection();
    }
    // Forgotten in either case, so the next search starts from what is on show instead of from the
    // old match.
    m_has_current = false;
}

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

#include "terminal/save_output.h"

namespace {

constexpr int kInitialRows = 24;
constexpr int kInitialCols = 80;
// Output parsed per turn of the event loop, at most.
constexpr int kParseBudgetMs = 8;
constexpr int kParseSlice = 16 * 1024;
constexpr int kFrameMs = 16;
// A window being resized sends its size once it has rested this long.
constexpr int kResizeRestMs = 150;
// Text held back as a possible start of an address is shown when no more
// output has come for this long: the rest of an address split across two
// reads comes sooner, and a typed character's echo is not noticeably late.
constexpr int kHeldTextMs = 30;
constexpr int kWheelLines = 3;

// The sixteen colours, matched to the view's dark background.
const QRgb kAnsi[16] = {0x1e2127, 0xe06c75, 0x98c379, 0xd19a66, 0x61afef, 0xc678dd,
                        0x56b6c2, 0xabb2bf, 0x5c6370, 0xef7b85, 0xa9d48a, 0xe5c07b,
                        0x74bdf5, 0xd48ce6, 0x6cc7d2, 0xffffff};

QRgb _palette(int index) {
    if (index < 16) return kAnsi[index];
    if (index < 232) {
        static const int levels[6] = {0, 95, 135, 175, 215, 255};
        const int n = index - 16;
        return qRgb(levels[n / 36], levels[(n / 6) % 6], levels[n % 6]);
    }
    const int grey = 8 + 10 * (index - 232);
    return qRgb(grey, grey, grey);
}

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

    TerminalView* view() const { return static_cast<TerminalView*>(widget()); }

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
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return view()->visible_cursor_offset(); }
    void setCursorPosition(int) override {}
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
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return QString();
    }
};

QAccessibleInterface* _accessible_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("TerminalView") && object && object->isWidgetType())
        return new TerminalViewAccessible(static_cast<TerminalView*>(object));
    return nullptr;
}

}  // namespace

TerminalView::TerminalView(QWidget* parent)
    : QAbstractScrollArea(parent),
      m_emulator(std::make_unique<TerminalEmulator>(kInitialRows, kInitialCols)) {
    static const bool factory_installed = [] {
        QAccessible::installFactory(&_accessible_factory);
        return true;
    }();
    Q_UNUSED(factory_installed);

    setObjectName(QStringLiteral("terminal_view"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
    viewport()->setCursor(Qt::IBeamCursor);

    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                      QStringLiteral("Noto Sans Mono"), QStringLiteral("Consolas"),
                      QStringLiteral("Monospace")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPointSize(11);
    setFont(font);

    m_frame_timer.setSingleShot(true);
    connect(&m_frame_timer, &QTimer::timeout, this, &TerminalView::_frame);
    m_held_timer.setSingleShot(true);
    m_held_timer.setInterval(kHeldTextMs);
    connect(&m_held_timer, &QTimer::timeout, this, [this] {
        if (_has_pending()) return;
        m_emulator->show_held_text();
        _schedule_frame();
    });
    m_resize_timer.setSingleShot(true);
    m_resize_timer.setInterval(kResizeRestMs);
    connect(&m_resize_timer, &QTimer::timeout, this, [this] {
        if (columns() == m_sent_cols && screen_rows() == m_sent_rows) return;
        m_sent_cols = columns();
        m_sent_rows = screen_rows();
        emit size_changed(m_sent_cols, m_sent_rows);
    });
    m_since_frame.start();
    m_find_bar = new FindBar(this, this);
    _update_metrics();
}

TerminalView::~TerminalView() = default;

void TerminalView::_update_metrics() {
    m_font = font();
    m_font.setKerning(false);
    m_bold_font = m_font;
    m_bold_font.setBold(true);
    const QFontMetrics metrics(m_font);
    m_cell_width = qMax(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_cell_height = qMax(1, metrics.height());
    m_ascent = metrics.ascent();
    // Text goes in whole runs only when the font keeps to the grid by itself,
    // bold included; otherwise character by character.
    const QString sample = QStringLiteral("Mil.W_ 0|");
    m_whole_runs =
        metrics.horizontalAdvance(sample) == sample.size() * m_cell_width &&
        QFontMetrics(m_bold_font).horizontalAdvance(sample) == sample.size() * m_cell_width;
    _fit_to_viewport();
    viewport()->update();
}

void TerminalView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) _update_metrics();
    QAbstractScrollArea::changeEvent(event);
}

void TerminalView::_fit_to_viewport() {
    const int cols = qMax(2, viewport()->width() / m_cell_width);
    const int rows = qMax(1, viewport()->height() / m_cell_height);
    if (cols == columns() && rows == screen_rows()) return;
    // What waits is not parsed first: under a flood that would be the whole
    // backlog in one turn. It is parsed later, at the new size, in slices.
    m_emulator->resize(rows, cols);
    m_resize_timer.start();
    _frame();
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    _fit_to_viewport();
}

void TerminalView::feed(const QString& text) {
    if (text.isEmpty()) return;
    // Kept as it came: a flood queues pieces faster than they are parsed,
    // and each costs nothing until its turn.
    m_pending.push_back(text);
    m_pending_units += text.size();
    if (!m_parse_posted) {
        m_parse_posted = true;
        QMetaObject::invokeMethod(this, &TerminalView::_parse_some, Qt::QueuedConnection);
    }
}

bool TerminalView::_parse_slice(int max) {
    if (m_parsing_offset >= m_parsing.size()) {
        if (m_pending.empty()) return false;
        const QString piece = m_pending.front();
        m_pending.pop_front();
        m_parsing = piece.toUtf8();
        m_parsing_offset = 0;
        m_parsing_units = piece.size();
    }
    const int n = qMin(max, m_parsing.size() - m_parsing_offset);
    m_emulator->feed(QByteArray::fromRawData(m_parsing.constData() + m_parsing_offset, n));
    m_parsing_offset += n;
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

void TerminalView::_parse_some() {
    m_parse_posted = false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kParseBudgetMs && _parse_slice(kParseSlice)) {
    }
    _send_output();
    if (_has_pending() && !m_parse_posted) {
        m_parse_posted = true;
        QMetaObject::invokeMethod(this, &TerminalView::_parse_some, Qt::QueuedConnection);
    }
    if (!_has_pending() && m_emulator->holds_text()) m_held_timer.start();
    _schedule_frame();
}

void TerminalView::set_text_mask(std::shared_ptr<const TerminalTextMask> mask) {
    m_mask = std::move(mask);
    m_emulator->set_text_mask(m_mask);
}

void TerminalView::flush() {
    while (_parse_slice(std::numeric_limits<int>::max())) {
    }
    m_emulator->show_held_text();
    _send_output();
    _frame();
}

void TerminalView::reset() {
    const qint64 dropped = m_pending_units;
    m_pending.clear();
    m_parsing.clear();
    m_parsing_offset = 0;
    m_parsing_units = 0;
    m_pending_units = 0;
    m_emulator = std::make_unique<TerminalEmulator>(screen_rows(), columns());
    m_emulator->set_text_mask(m_mask);
    m_painted_pushed = 0;
    m_painted_scrollback = 0;
    m_has_selection = false;
    m_selecting = false;
    m_matches.clear();
    m_has_current = false;
    m_follow = true;
    _frame();
    viewport()->update();
    if (dropped > 0) emit output_consumed(dropped);
}

void TerminalView::_send_output() {
    const QByteArray bytes = m_emulator->take_output();
    if (!bytes.isEmpty()) emit send_signal(bytes);
}

void TerminalView::_schedule_frame() {
    if (m_frame_timer.isActive()) return;
    m_frame_timer.start(qMax<qint64>(0, kFrameMs - m_since_frame.elapsed()));
}

void TerminalView::_frame() {
    m_frame_timer.stop();
    m_since_frame.restart();
    const quint64 pushed = m_emulator->lines_pushed();
    const int scrollback = m_emulator->scrollback_size();
    const int dropped =
        static_cast<int>(pushed - m_painted_pushed) - (scrollback - m_painted_scrollback);
    const bool changed = m_emulator->damaged() || pushed != m_painted_pushed;
    const std::vector<bool> damage = m_emulator->take_damage();

    QScrollBar* bar = verticalScrollBar();
    const bool follow = m_follow;
    const int old_top = bar->value();
    m_updating_scroll_bar = true;
    bar->setRange(0, scrollback);
    bar->setPageStep(screen_rows());
    bar->setSingleStep(1);
    bar->setValue(follow ? scrollback : qMax(0, old_top - dropped));
    m_updating_scroll_bar = false;
    m_follow = follow || bar->value() == bar->maximum();

    if (pushed != m_painted_pushed || bar->value() != old_top) {
        viewport()->update();
    } else {
        const int top = bar->value();
        for (int row = 0; row < static_cast<int>(damage.size()); ++row) {
            if (!damage[row]) continue;
            const int shown = scrollback + row - top;
            if (shown >= 0)
                viewport()->update(
                    QRect(0, shown * m_cell_height, viewport()->width(), m_cell_height));
        }
    }
    m_painted_pushed = pushed;
    m_painted_scrollback = scrollback;
    if (changed && QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, visible_cursor_offset());
        QAccessible::updateAccessibility(&moved);
    }
}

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

TerminalLine TerminalView::line(int index) const {
    const int scrollback = m_emulator->scrollback_size();
    if (index < 0) return TerminalLine();
    if (index < scrollback) return m_emulator->scrollback(index);
    return m_emulator->screen_line(index - scrollback);
}

qint64 TerminalView::_first_line() const {
    return static_cast<qint64>(m_emulator->lines_pushed()) - m_emulator->scrollback_size();
}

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
        continued = current.wrapped;
    }
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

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
    for (int i = top; i < cursor_line; ++i) offset += line(i).text.size() + 1;
    const TerminalLine current = line(cursor_line);
    const int column = m_emulator->cursor().x();
    // Past the end of the text the cursor sits on blanks that are not kept.
    offset += column >= current.cells() ? current.text.size() + (column - current.cells())
                                        : current.position_of(column);
    return offset;
}

QColor TerminalView::_colour(quint32 packed, bool foreground) const {
    if (packed == 0) return foreground ? m_default_fg : m_default_bg;
    if (packed & TerminalAttributes::kIndexed) return QColor(_palette(packed & 0xff));
    return QColor(QRgb(packed & 0xffffff));
}

void TerminalView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const bool reverse = m_emulator->reverse_video();
    painter.fillRect(event->rect(), reverse ? m_default_fg : m_default_bg);
    const int top = top_line();
    const int first_row = qMax(0, event->rect().top() / m_cell_height);
    const int last_row = event->rect().bottom() / m_cell_height;
    const qint64 first_line = _first_line();
    for (int row = first_row; row <= last_row; ++row) {
        const int index = top + row;
        if (index >= line_count()) break;
        _paint_line(painter, line(index), row * m_cell_height, first_line + index);
    }

    // The cursor, when its row is on show.
    const QPoint cursor = m_emulator->cursor();
    const int cursor_row = m_emulator->scrollback_size() + cursor.y() - top;
    if (!m_emulator->cursor_visible() || cursor_row < 0 || cursor_row > last_row) return;
    const bool wide =
        cursor.x() + 1 < columns() &&
        m_emulator->cell(cursor.y(), cursor.x() + 1).ch == TerminalEmulator::Cell::kWideTail;
    const QRect cell(cursor.x() * m_cell_width, cursor_row * m_cell_height,
                     m_cell_width * (wide ? 2 : 1), m_cell_height);
    const TerminalEmulator::Cell& under = m_emulator->cell(cursor.y(), cursor.x());
    QColor fg = _colour(under.attributes.foreground, true);
    QColor bg = _colour(under.attributes.background, false);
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
        if (under.ch != 0 && under.ch != TerminalEmulator::Cell::kWideTail) {
            painter.setPen(bg);
            painter.setFont(under.attributes.flags & TerminalAttributes::Bold ? m_bold_font
                                                                              : m_font);
            const char32_t ch = under.ch;
            painter.drawText(QPoint(cell.left(), cell.top() + m_ascent), QString::fromUcs4(&ch, 1));
        }
    } else {
        painter.setPen(fg);
        painter.drawRect(cell.adjusted(0, 0, -1, -1));
    }
}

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
        if (bool(look.flags & TerminalAttributes::Inverse) != reverse) std::swap(fg, bg);
        // Dim: halfway to the background. Concealed: the background's colour.
        if (look.flags & TerminalAttributes::Dim)
            fg = QColor((fg.red() + bg.red()) / 2, (fg.green() + bg.green()) / 2,
                        (fg.blue() + bg.blue()) / 2);
        if (look.flags & TerminalAttributes::Conceal) fg = bg;
        const int x = run.column * m_cell_width;
        const int width = run.cells * m_cell_width;
        if (bg != (reverse ? m_default_fg : m_default_bg))
            painter.fillRect(QRect(x, y, width, m_cell_height), bg);
        QFont font = look.flags & TerminalAttributes::Bold ? m_bold_font : m_font;
        if (look.flags & TerminalAttributes::Italic) font.setItalic(true);
        painter.setFont(font);
        painter.setPen(fg);
        const QString& text = line.text;
        if (run.kind == TerminalRun::Cluster) {
            painter.drawText(QPoint(x, baseline), text.mid(run.text_start, run.text_length));
        } else if (run.kind == TerminalRun::Wide) {
            // Each alone in its two cells, so a fallback font's advance never
            // moves the grid: centred when narrower (a CJK glyph is often
            // about one and a half cells wide), cut to the cells when wider.
            const QFontMetrics metrics(font);
            const int slot = 2 * m_cell_width;
            for (int i = 0; i < run.text_length; ++i) {
                const QString glyph(text.at(run.text_start + i));
                const int left = x + i * slot;
                const int advance = metrics.horizontalAdvance(glyph);
                if (advance <= slot) {
                    painter.drawText(QPoint(left + (slot - advance) / 2, baseline), glyph);
                } else {
                    painter.save();
                    painter.setClipRect(QRect(left, y, slot, m_cell_height), Qt::IntersectClip);
                    painter.drawText(QPoint(left, baseline), glyph);
                    painter.restore();
                }
            }
        } else if (m_whole_runs && _is_ascii(text, run.text_start, run.text_length)) {
            painter.drawText(QPoint(x, baseline), text.mid(run.text_start, run.text_length));
        } else {
            for (int i = 0; i < run.text_length; ++i) {
                const QChar ch = text.at(run.text_start + i);
                if (ch != QLatin1Char(' '))
                    painter.drawText(QPoint(x + i * m_cell_width, baseline), QString(ch));
            }
        }
        if (look.flags & TerminalAttributes::Underline) {
            const int under = qMin(baseline + 1, y + m_cell_height - 1);
            const quint16 style = look.flags & TerminalAttributes::kUnderlineStyles;
            QPen pen(fg);
            if (style == TerminalAttributes::UnderlineDotted) pen.setStyle(Qt::DotLine);
            if (style == TerminalAttributes::UnderlineDashed) pen.setStyle(Qt::DashLine);
            painter.setPen(pen);
            if (style == TerminalAttributes::UnderlineCurly) {
                for (int at = x; at < x + width - 1; at += 2)
                    painter.drawLine(at, under + ((at / 2) % 2), at + 2, under + ((at / 2 + 1) % 2));
            } else {
                painter.drawLine(x, under, x + width - 1, under);
                if (style == TerminalAttributes::UnderlineDouble && under + 2 < y + m_cell_height)
                    painter.drawLine(x, under + 2, x + width - 1, under + 2);
            }
            painter.setPen(fg);
        }
        if (look.flags & TerminalAttributes::Overline) painter.drawLine(x, y, x + width - 1, y);
        if (look.flags & TerminalAttributes::Strike)
            painter.drawLine(x, y + m_cell_height / 2, x + width - 1, y + m_cell_height / 2);
    }

    // Find matches, then the selection, over the text.
    const auto by_line = [](const Match& match, qint64 value) { return match.line < value; };
    for (auto it = std::lower_bound(m_matches.begin(), m_matches.end(), absolute, by_line);
         it != m_matches.end() && it->line == absolute; ++it) {
        const int from = line.column_of(it->start);
        const int to = line.column_of(it->start + it->length);
        const bool current =
            m_has_current && m_current.line == it->line && m_current.start == it->start;
        painter.fillRect(QRect(from * m_cell_width, y, (to - from) * m_cell_width, m_cell_height),
                         current ? QColor(0xff, 0x98, 0x00, 150) : QColor(0xff, 0xd5, 0x4f, 110));
    }
    if (m_has_selection) {
        const Place start = std::min(m_anchor, m_head);
        const Place end = std::max(m_anchor, m_head);
        if (absolute >= start.line && absolute <= end.line) {
            const int from = absolute == start.line ? start.column : 0;
            const int to = absolute == end.line ? end.column : columns();
            if (to > from)
                painter.fillRect(
                    QRect(from * m_cell_width, y, (to - from) * m_cell_width, m_cell_height),
                    QColor(0x3e, 0x7b, 0xe8, 110));
        }
    }
}

void TerminalView::_scroll_to_line(int index) {
    QScrollBar* bar = verticalScrollBar();
    const int top = bar->value();
    if (index >= top && index < top + screen_rows()) return;
    bar->setValue(qBound(0, index - screen_rows() / 2, bar->maximum()));
}

void TerminalView::_scroll_to_bottom() {
    m_follow = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

bool TerminalView::focusNextPrevChild(bool) {
    return false;  // Tab belongs to the shell
}

bool TerminalView::event(QEvent* event) {
    // Every key goes to the shell, even one the window has a shortcut for.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool ctrl_shift = mods == (Qt::ControlModifier | Qt::ShiftModifier);
        // Ctrl+Shift+F stays the window's: it opens the find bar.
        if (!(ctrl_shift && key->key() == Qt::Key_F)) {
            event->accept();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (key == Qt::Key_C) return copy();
        if (key == Qt::Key_V) return paste_clipboard();
        if (key == Qt::Key_F) return open_find_bar();
    }
    if (mods == Qt::ShiftModifier && (key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->value() + (key == Qt::Key_PageUp ? -1 : 1) * screen_rows());
        return;
    }
    // The keypad's keys keep Qt::KeypadModifier: they send other bytes. Qt
    // tells NumLock only in X11's key state, as Mod2; elsewhere it counts as on.
    const bool num_lock =
        QApplication::platformName() != QLatin1String("xcb") || (event->nativeModifiers() & 0x10);
    if (m_emulator->key_press(key, event->modifiers(), event->text(), num_lock)) {
        _scroll_to_bottom();
        _send_output();
    }
    event->accept();
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) {
        m_emulator->send_text(event->commitString());
        _scroll_to_bottom();
        _send_output();
    }
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
    if (query == Qt::ImCursorRectangle) {
        const QPoint cursor = m_emulator->cursor();
        const int row = m_emulator->scrollback_size() + cursor.y() - top_line();
        return QRect(cursor.x() * m_cell_width, row * m_cell_height, m_cell_width, m_cell_height)
            .translated(viewport()->pos());
    }
    if (query == Qt::ImEnabled) return true;
    if (query == Qt::ImFont) return m_font;
    return QAbstractScrollArea::inputMethodQuery(query);
}

TerminalView::Place TerminalView::_place_at(const QPoint& point) const {
    const int row = qBound(0, point.y() / m_cell_height, screen_rows() - 1);
    const int column = qBound(0, (point.x() + m_cell_width / 2) / m_cell_width, columns());
    return Place{_first_line() + top_line() + row, column};
}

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

void TerminalView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (_wants_mouse(event) && event->button() != Qt::RightButton) {
        _mouse_to_application(event->pos(), _button_number(event->button()), true,
                              event->modifiers());
        return;
    }
    if (event->button() == Qt::LeftButton) {
        m_selecting = true;
        m_has_selection = false;
        m_anchor = m_head = _place_at(event->pos());
        viewport()->update();
    } else if (event->button() == Qt::MiddleButton) {
        const QClipboard* clipboard = QApplication::clipboard();
        const QString text = clipboard->text(
            clipboard->supportsSelection() ? QClipboard::Selection : QClipboard::Clipboard);
        if (!text.isEmpty()) {
            m_emulator->paste(text);
            _send_output();
        }
    }
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    if (_wants_mouse(event) && !m_selecting) {
        if (m_emulator->mouse_mode() >= TerminalEmulator::MouseDrag)
            _mouse_to_application(event->pos(), 0, false, event->modifiers());
        return;
    }
    if (!m_selecting) return;
    m_head = _place_at(event->pos());
    m_has_selection = !(m_head == m_anchor);
    viewport()->update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    if (_wants_mouse(event) && !m_selecting) {
        _mouse_to_application(event->pos(), _button_number(event->button()), false,
                              event->modifiers());
        return;
    }
    if (!m_selecting) return;
    m_selecting = false;
    if (m_has_selection) copy();
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (_wants_mouse(event) || event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    // The word under the pointer.
    const Place at = _place_at(event->pos() - QPoint(m_cell_width / 2, 0));
    const TerminalLine words = line(_index_of(at.line));
    int start = words.position_of(at.column);
    int end = start;
    const auto part_of_word = [&words](int i) {
        return i >= 0 && i < words.text.size() && !words.text.at(i).isSpace();
    };
    if (!part_of_word(start)) return;
    while (part_of_word(start - 1)) --start;
    while (part_of_word(end)) ++end;
    m_anchor = Place{at.line, words.column_of(start)};
    m_head = Place{at.line, words.column_of(end)};
    m_has_selection = true;
    m_selecting = false;
    viewport()->update();
    copy();
}

void TerminalView::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (delta == 0) return;
    const int steps = qMax(1, qAbs(delta) / 120);
    const bool up = delta > 0;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    if (!shift && m_follow && m_emulator->mouse_mode() != TerminalEmulator::MouseNone) {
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

void TerminalView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    m_emulator->focus_changed(true);
    _send_output();
    viewport()->update();
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    m_emulator->focus_changed(false);
    _send_output();
    viewport()->update();
}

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
        if (at != to.line && !current.wrapped)
            while (part.endsWith(QLatin1Char(' '))) part.chop(1);
        text += part;
        // A wrapped row's text goes on in the next row: one line when copied.
        if (at != to.line && !current.wrapped) text += QLatin1Char('\n');
    }
    return text;
}

QString TerminalView::_searched_text(int index, int* own_length) const {
    TerminalLine current = line(index);
    QString text = current.text;
    *own_length = text.size();
    // A match may run on into the rows the line wrapped into.
    const int count = line_count();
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

QString TerminalView::selected_text() const {
    if (!m_has_selection) return QString();
    return _text_between(std::min(m_anchor, m_head), std::max(m_anchor, m_head));
}

void TerminalView::select_all() {
    flush();
    m_anchor = Place{_first_line(), 0};
    m_head = Place{_first_line() + line_count() - 1, columns()};
    m_has_selection = true;
    viewport()->update();
}

void TerminalView::copy() {
    const QString text = selected_text();
    if (text.isEmpty()) return;
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

void TerminalView::paste_clipboard() {
    const QString text = QApplication::clipboard()->text();
    if (text.isEmpty()) return;
    // Pasted text is data: no control in it may end the paste or act.
    m_emulator->paste(text);
    _scroll_to_bottom();
    _send_output();
}

QMenu* TerminalView::create_context_menu() {
    auto* menu = new QMenu(this);
    QAction* copy_action = menu->addAction(QStringLiteral("复制"), this, &TerminalView::copy);
    copy_action->setEnabled(m_has_selection);
    copy_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+C")));
    QAction* paste_action =
        menu->addAction(QStringLiteral("粘贴"), this, &TerminalView::paste_clipboard);
    paste_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+V")));
    menu->addSeparator();
    QAction* find = menu->addAction(QStringLiteral("查找..."), this, &TerminalView::open_find_bar);
    find->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F")));
    menu->addAction(QStringLiteral("保存输出..."), this, &TerminalView::save_output);
    return menu;
}

void TerminalView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = create_context_menu();
    menu->exec(event->globalPos());
    delete menu;
}

void TerminalView::open_find_bar() {
    flush();
    m_find_bar->open();
}

void TerminalView::save_output() {
    flush();
    save_output_to_file(this, all_text());
}

QString TerminalView::find_selection() const {
    const QString selected = selected_text();
    return selected.contains(QLatin1Char('\n')) ? QString() : selected;
}

int TerminalView::highlight_matches(const QString& text, bool case_sensitive, int limit) {
    flush();
    m_matches.clear();
    const Qt::CaseSensitivity cs = case_sensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const qint64 first = _first_line();
    const int count = line_count();
    for (int i = 0; i < count && m_matches.size() < limit && !text.isEmpty(); ++i) {
        int own = 0;
        const QString current = _searched_text(i, &own);
        for (int at = current.indexOf(text, 0, cs);
             at >= 0 && at < own && m_matches.size() < limit; at = current.indexOf(text, at + 1, cs))
            m_matches.append(Match{first + i, at, static_cast<int>(text.size())});
    }
    viewport()->update();
    return m_matches.size();
}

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
        if (step == 0)
            at = backward ? (position > 0 ? current.lastIndexOf(text, qMin(position, own) - 1, cs)
                                          : -1)
                          : current.indexOf(text, position, cs);
        else
            at = backward ? current.lastIndexOf(text, own - 1, cs) : current.indexOf(text, 0, cs);
        if (at >= own) at = -1;
        if (at >= 0) {
            *found = Match{first + index, at, static_cast<int>(text.size())};
            return true;
        }
        index = backward ? (index + count - 1) % count : (index + 1) % count;
    }
    return false;
}

bool TerminalView::find_match(const QString& text, bool case_sensitive, bool backward,
                              bool restart) {
    flush();
    if (text.isEmpty() || line_count() == 0) return false;
    const Qt::CaseSensitivity cs = case_sensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    qint64 from_line = _first_line() + top_line();
    int position = 0;
    if (m_has_current && m_current.line >= _first_line()) {
        from_line = m_current.line;
        position = restart || backward ? m_current.start : m_current.start + 1;
    } else if (backward) {
        from_line = _first_line() + line_count() - 1;
        position = line(line_count() - 1).text.size() + 1;
    }
    Match found;
    if (!_search(text, cs, backward, from_line, position, &found)) {
        m_has_current = false;
        viewport()->update();
        return false;
    }
    m_current = found;
    m_has_current = true;
    const TerminalLine shown = line(_index_of(found.line));
    m_anchor = Place{found.line, shown.column_of(found.start)};
    m_head = _place_after(found.line, found.start + found.length);
    m_has_selection = true;
    m_follow = false;
    _scroll_to_line(_index_of(found.line));
    m_follow = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    viewport()->update();
    return true;
}

void TerminalView::clear_highlights() {
    m_matches.clear();
    m_has_current = false;
    viewport()->update();
}

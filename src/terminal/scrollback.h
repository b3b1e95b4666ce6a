#pragma once

#include <QtGlobal>
#include <utility>
#include <vector>

#include "terminal/terminal_line.h"

// The lines that left the top of the screen, oldest first. They are kept as
// whole lines (the rows a soft wrap joined stay one line), and shown as rows
// at the terminal's width: a row is cut from its line when it is looked at.
// A new width therefore costs one pass over the lines' row counts, and no
// line is copied or rewrapped. Rows are numbered from the oldest kept one.
//
// At most `row_limit` rows and about `byte_limit` bytes are kept; the oldest
// lines go first. Once full, a new line takes the oldest one's place and
// reuses its storage, so a flood of output scrolls without allocating.
class Scrollback {
public:
    // A line longer than this many cells goes on in a new line of its own
    // (rewrapped from there), so that no single line grows without end.
    static constexpr int kMaxLineCells = 16384;
    static constexpr qint64 kDefaultByteLimit = 64ll * 1024 * 1024;

    explicit Scrollback(int row_limit, qint64 byte_limit = kDefaultByteLimit);

    // Rows at the current width.
    int rows() const { return m_size == 0 ? 0 : static_cast<int>(m_end - _entry(0).start); }
    bool empty() const { return m_size == 0; }
    int row_limit() const { return m_row_limit; }
    qint64 byte_limit() const { return m_byte_limit; }
    // The storage the kept lines take, about.
    qint64 bytes() const { return m_bytes; }
    int width() const { return m_width; }

    // Row `index` as the screen showed or would show it at this width.
    TerminalLine row(int index) const;

    // A new width: every line's row count again (cheap: a line without wide
    // characters is one division, one with them a step a row). Rows over the limit go.
    void set_width(int cols);
    // A smaller limit drops the oldest rows over it.
    void set_row_limit(int limit);
    void set_byte_limit(qint64 limit);
    void clear();

    // Adds a row that left the screen (packed at the current width): the
    // caller fills the slot, then calls commit(). A row that follows one that
    // wrapped joins that one's line.
    TerminalLine& push_slot();
    void commit();
    // Rows dropped by push or set_width since the last call.
    int take_dropped() { return std::exchange(m_dropped, 0); }

    // Takes the newest row off (the screen takes it back).
    TerminalLine pop_row();
    // The newest whole lines, oldest first, for rewrapping with the screen:
    // as many as cover at least `rows` rows at this width, more while the
    // first taken continues a line before it. They are taken off.
    std::vector<TerminalLine> take_tail(int rows);

    // Row `row` of a line laid out at `cols`.
    static TerminalLine row_of(const TerminalLine& line, int cols, int row);

private:
    struct Entry {
        TerminalLine line;
        // The first row's number, counted from the first row ever kept since
        // the last width change: stays as lines come and go.
        qint64 start = 0;
        int rows = 1;
        // Its line's cells, kept here so that counting rows reads no line.
        int cells = 0;
        // It holds a character two cells wide: its rows cannot be counted
        // by a division.
        bool wide = false;
        // Where its wide characters start, a bit a cell (empty without any).
        std::vector<quint64> wide_at;
        // The cells of its last row.
        int last_cells = 0;
        qint64 bytes = 0;
    };

    int _slot(int index) const {
        const int at = m_first + index;
        const int capacity = static_cast<int>(m_entries.size());
        return at >= capacity ? at - capacity : at;
    }
    Entry& _entry(int index) { return m_entries[_slot(index)]; }
    const Entry& _entry(int index) const { return m_entries[_slot(index)]; }
    // The line holding row number `row` (absolute).
    int _find(qint64 row) const;
    void _measure(Entry& entry);
    void _count(Entry& entry) const;
    void _weigh(Entry& entry);
    void _note_wide(Entry& entry, const TerminalLine& part, int offset);
    TerminalLine& _new_slot();
    void _drop_first();
    void _trim();
    bool _open() const;

    std::vector<Entry> m_entries;
    int m_first = 0;
    int m_size = 0;
    int m_row_limit;
    qint64 m_byte_limit;
    int m_width = 80;
    // One past the newest row's number.
    qint64 m_end = 0;
    qint64 m_bytes = 0;
    int m_dropped = 0;
    // The row being pushed joins the newest line.
    bool m_joining = false;
    TerminalLine m_joined;
};

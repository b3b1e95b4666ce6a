#include "terminal/scrollback.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// A line's rows at a width, as a walk over its runs: `start(row, run, offset)`
// is called where each row after the first starts (offset in the run's text
// units) and may return false to stop. Rows break as the screen breaks them:
// when the next character does not fit, so a wide character that would be
// cut goes to the next row and leaves the last cell empty; on a screen one
// cell wide, wide characters are left out.
template <typename Start>
int _walk(const TerminalLine& line, int cols, Start start, int* last_cells = nullptr) {
    int row = 0;
    int col = 0;
    for (int index = 0; index < line.runs.size(); ++index) {
        const TerminalRun& run = line.runs.at(index);
        if (run.kind == TerminalRun::Cluster) {
            if (run.cells > cols) continue;
            if (col + run.cells > cols) {
                ++row;
                col = 0;
                if (!start(row, index, 0)) return row;
            }
            col += run.cells;
            continue;
        }
        const int width = run.kind == TerminalRun::Wide ? 2 : 1;
        if (width > cols) continue;
        const int count = run.text_length;
        int offset = 0;
        while (offset < count) {
            int room = (cols - col) / width;
            if (room == 0) {
                ++row;
                col = 0;
                if (!start(row, index, offset)) return row;
                room = cols / width;
            }
            const int take = std::min(room, count - offset);
            col += take * width;
            offset += take;
        }
    }
    if (last_cells != nullptr) *last_cells = col;
    return row;
}

// Appends `from` to `to`, its runs moved past `to`'s cells; runs of one look
// that meet become one.
void _append(TerminalLine& to, const TerminalLine& from) {
    const int cells = to.cells();
    const int text = to.text.size();
    to.text.append(from.text);
    to.runs.reserve(to.runs.size() + from.runs.size());
    for (TerminalRun run : from.runs) {
        run.column = static_cast<quint16>(run.column + cells);
        run.text_start += text;
        if (!to.runs.isEmpty() && run.kind != TerminalRun::Cluster) {
            TerminalRun& before = to.runs.last();
            if (before.kind == run.kind && before.attributes == run.attributes &&
                before.column + before.cells == run.column) {
                before.cells = static_cast<quint16>(before.cells + run.cells);
                before.text_length += run.text_length;
                continue;
            }
        }
        to.runs.append(run);
    }
    to.wrapped = from.wrapped;
}

}  // namespace

Scrollback::Scrollback(int row_limit, qint64 byte_limit)
    : m_row_limit(std::max(0, row_limit)), m_byte_limit(std::max<qint64>(0, byte_limit)) {}

namespace {

// Where rows `row` and `row + 1` of the line start at `cols`, as a run and a
// character offset in it (the end of the line for the second when the row
// is the last one). False when the line has no such row.
struct RowBounds {
    int first_run = 0;
    int first_offset = 0;
    int end_run = 0;
    int end_offset = 0;
    bool last = true;
};

bool _bounds(const TerminalLine& line, int cols, int row, RowBounds* bounds) {
    bounds->end_run = line.runs.size();
    if (row == 0 && line.cells() <= cols) return true;
    bool found = row == 0;
    _walk(line, cols, [&](int at, int run, int offset) {
        if (at == row) {
            bounds->first_run = run;
            bounds->first_offset = offset;
            found = true;
            return true;
        }
        if (at == row + 1) {
            bounds->end_run = run;
            bounds->end_offset = offset;
            bounds->last = false;
            return false;
        }
        return true;
    });
    return found;
}

// The part of the line from one place to another (runs and character
// offsets), its columns from 0; characters wider than `cols` left out.
TerminalLine _slice(const TerminalLine& line, int first_run, int first_offset, int end_run,
                    int end_offset, int cols) {
    TerminalLine out;
    int col = 0;
    for (int index = first_run; index < line.runs.size() && index <= end_run; ++index) {
        const TerminalRun& run = line.runs.at(index);
        const int from = index == first_run ? first_offset : 0;
        int to = index == end_run ? end_offset : run.text_length;
        if (run.kind == TerminalRun::Cluster) to = index == end_run ? 0 : 1;
        const int characters = run.kind == TerminalRun::Cluster ? to - qMin(from, to) : to - from;
        if (characters <= 0) continue;
        const int width = run.kind == TerminalRun::Wide ? 2 : 1;
        if (run.kind == TerminalRun::Cluster ? run.cells > cols : width > cols) continue;
        const int cells = run.kind == TerminalRun::Cluster ? run.cells : characters * width;
        const int start = run.kind == TerminalRun::Cluster ? run.text_start : run.text_start + from;
        const int units = run.kind == TerminalRun::Cluster ? run.text_length : characters;
        TerminalRun piece = run;
        piece.column = static_cast<quint16>(col);
        piece.cells = static_cast<quint16>(cells);
        piece.text_start = out.text.size();
        piece.text_length = units;
        out.text.append(line.text.constData() + start, units);
        // Pieces of one look side by side are one run, as on the screen.
        if (!out.runs.isEmpty() && piece.kind != TerminalRun::Cluster) {
            TerminalRun& before = out.runs.last();
            if (before.kind == piece.kind && before.attributes == piece.attributes) {
                before.cells = static_cast<quint16>(before.cells + piece.cells);
                before.text_length += piece.text_length;
                col += cells;
                continue;
            }
        }
        out.runs.append(piece);
        col += cells;
    }
    return out;
}

}  // namespace

TerminalLine Scrollback::row_of(const TerminalLine& line, int cols, int row) {
    cols = std::max(1, cols);
    // Most lines are one row: the line itself, its storage shared.
    if (row == 0 && line.cells() <= cols) return line;
    RowBounds bounds;
    if (!_bounds(line, cols, row, &bounds)) return TerminalLine();
    TerminalLine out = _slice(line, bounds.first_run, bounds.first_offset, bounds.end_run,
                              bounds.end_offset, cols);
    out.wrapped = bounds.last ? line.wrapped : true;
    return out;
}

TerminalLine Scrollback::row(int index) const {
    if (index < 0 || index >= rows()) return TerminalLine();
    const qint64 at = _entry(0).start + index;
    const Entry& entry = _entry(_find(at));
    return row_of(entry.line, m_width, static_cast<int>(at - entry.start));
}

int Scrollback::_find(qint64 row) const {
    // The last line that starts at or before the row.
    int low = 0;
    int high = m_size - 1;
    while (low < high) {
        const int middle = low + (high - low + 1) / 2;
        if (_entry(middle).start <= row)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

void Scrollback::_measure(Entry& entry) {
    entry.cells = entry.line.cells();
    entry.wide = false;
    entry.wide_at.clear();
    _note_wide(entry, entry.line, 0);
    _count(entry);
    _weigh(entry);
}

void Scrollback::_weigh(Entry& entry) {
    const TerminalLine& line = entry.line;
    const qint64 bytes = static_cast<qint64>(sizeof(Entry)) + 2 * line.text.capacity() +
                         static_cast<qint64>(sizeof(TerminalRun)) * line.runs.capacity() +
                         static_cast<qint64>(sizeof(quint64)) * entry.wide_at.capacity() + 32;
    m_bytes += bytes - entry.bytes;
    entry.bytes = bytes;
}

// Marks the cells where the part's wide characters start, the part placed
// `offset` cells into the entry's line.
void Scrollback::_note_wide(Entry& entry, const TerminalLine& part, int offset) {
    for (const TerminalRun& run : part.runs) {
        const bool wide_run = run.kind == TerminalRun::Wide;
        if (!wide_run && !(run.kind == TerminalRun::Cluster && run.cells == 2)) continue;
        if (!entry.wide) {
            entry.wide = true;
            entry.wide_at.assign(static_cast<std::size_t>(entry.line.cells() + 63) / 64, 0);
        }
        const int count = wide_run ? run.text_length : 1;
        for (int i = 0; i < count; ++i) {
            const std::size_t cell = static_cast<std::size_t>(offset + run.column + 2 * i);
            if (cell / 64 >= entry.wide_at.size()) entry.wide_at.resize(cell / 64 + 1, 0);
            entry.wide_at[cell / 64] |= quint64(1) << (cell % 64);
        }
    }
}

// A line's rows at the width: without wide characters one division; with
// them a step a row, each row full but where a wide character would be cut.
void Scrollback::_count(Entry& entry) const {
    const int cells = entry.cells;
    if (!entry.wide) {
        entry.rows = std::max(1, (cells + m_width - 1) / m_width);
        entry.last_cells = cells - (entry.rows - 1) * m_width;
        return;
    }
    if (m_width < 2) {
        entry.rows =
            1 + _walk(
                    entry.line, m_width, [](int, int, int) { return true; }, &entry.last_cells);
        return;
    }
    const auto wide_starts = [&entry](int cell) {
        const std::size_t word = static_cast<std::size_t>(cell) / 64;
        return word < entry.wide_at.size() && (entry.wide_at[word] >> (cell % 64)) & 1;
    };
    int rows = 1;
    int start = 0;
    while (cells - start > m_width) {
        int end = start + m_width;
        if (wide_starts(end - 1)) --end;
        start = end;
        ++rows;
    }
    entry.rows = rows;
    entry.last_cells = cells - start;
}

void Scrollback::set_width(int cols) {
    cols = std::max(1, cols);
    if (cols == m_width) return;
    m_width = cols;
    qint64 start = 0;
    for (int i = 0; i < m_size; ++i) {
        Entry& entry = _entry(i);
        entry.start = start;
        _count(entry);
        start += entry.rows;
    }
    m_end = start;
    _trim();
}

void Scrollback::set_row_limit(int limit) {
    limit = std::max(0, limit);
    if (limit == m_row_limit) return;
    m_row_limit = limit;
    if (limit == 0) {
        clear();
        return;
    }
    _trim();
}

void Scrollback::set_byte_limit(qint64 limit) {
    m_byte_limit = std::max<qint64>(0, limit);
    _trim();
}

void Scrollback::clear() {
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_first = 0;
    m_size = 0;
    m_end = 0;
    m_bytes = 0;
    m_joining = false;
    m_joined = TerminalLine();
}

// The next row joins the newest line when that line wrapped and its last
// row is as full as the screen had it: laid out again, the line then breaks
// where the screen broke it. (A wrapped row whose end was erased stays a
// line of its own.) One cell short is full before a wide character; commit()
// checks that one came.
bool Scrollback::_open() const {
    if (m_size == 0) return false;
    const Entry& last = _entry(m_size - 1);
    return last.line.wrapped && last.line.cells() < kMaxLineCells &&
           (last.last_cells == m_width || (last.wide && last.last_cells == m_width - 1));
}

TerminalLine& Scrollback::push_slot() {
    m_joining = _open();
    if (m_joining) return m_joined;
    return _new_slot();
}

TerminalLine& Scrollback::_new_slot() {
    const int capacity = static_cast<int>(m_entries.size());
    if (m_size < capacity) {
        // Storage left by lines taken off.
        ++m_size;
        Entry& entry = _entry(m_size - 1);
        entry.start = m_end;
        return entry.line;
    }
    if (capacity < m_row_limit) {
        if (m_first != 0) {
            std::rotate(m_entries.begin(), m_entries.begin() + m_first, m_entries.end());
            m_first = 0;
        }
        m_entries.emplace_back();
        ++m_size;
        m_entries.back().start = m_end;
        return m_entries.back().line;
    }
    // Full: the oldest line makes way and its storage is used again. It was
    // last touched a whole scrollback ago, so the next one is fetched ahead.
    Entry& slot = m_entries[m_first];
    m_dropped += slot.rows;
    m_bytes -= slot.bytes;
    slot.bytes = 0;
    m_first = m_first + 1 == capacity ? 0 : m_first + 1;
    Entry& next = m_entries[m_first];
    const char* text = reinterpret_cast<const char*>(next.line.text.data_ptr());
    __builtin_prefetch(text, 1);
    __builtin_prefetch(text + 64, 1);
    static_assert(sizeof(next.line.runs) == sizeof(void*), "QVector holds one pointer");
    const void* runs = nullptr;
    std::memcpy(&runs, &next.line.runs, sizeof runs);
    __builtin_prefetch(runs, 1);
    __builtin_prefetch(&m_entries[(m_first + 8) % capacity], 1);
    slot.start = m_end;
    return slot.line;
}

void Scrollback::commit() {
    if (m_joining) {
        m_joining = false;
        Entry& last = _entry(m_size - 1);
        TerminalLine& line = last.line;
        const int cells = line.cells();
        const TerminalRun* first = m_joined.runs.isEmpty() ? nullptr : &m_joined.runs.first();
        const bool fits =
            last.last_cells == m_width ||
            (first != nullptr && (first->kind == TerminalRun::Wide ||
                                  (first->kind == TerminalRun::Cluster && first->cells == 2)));
        if (fits && cells + m_joined.cells() <= std::numeric_limits<quint16>::max()) {
            m_end -= last.rows;
            _append(line, m_joined);
            _note_wide(last, m_joined, cells);
            last.cells = line.cells();
            _count(last);
            _weigh(last);
            m_end += last.rows;
            _trim();
            return;
        }
        // A line of its own.
        _new_slot() = std::move(m_joined);
        m_joined = TerminalLine();
    }
    Entry& entry = _entry(m_size - 1);
    entry.start = m_end;
    _measure(entry);
    m_end += entry.rows;
    _trim();
}

void Scrollback::_drop_first() {
    Entry& entry = _entry(0);
    m_dropped += entry.rows;
    m_bytes -= entry.bytes;
    entry.bytes = 0;
    entry.line = TerminalLine();
    m_first = _slot(1);
    --m_size;
}

void Scrollback::_trim() {
    while (m_size > 1 && (rows() > m_row_limit || m_bytes > m_byte_limit)) _drop_first();
    if (m_size == 0) m_first = 0;
    // The newest line alone over the limit keeps its last rows.
    if (m_size == 1 && rows() > m_row_limit && m_row_limit > 0) {
        Entry& entry = _entry(0);
        const int cut = rows() - m_row_limit;
        RowBounds bounds;
        _bounds(entry.line, m_width, cut, &bounds);
        TerminalLine rest = _slice(entry.line, bounds.first_run, bounds.first_offset,
                                   entry.line.runs.size(), 0, std::numeric_limits<int>::max());
        rest.wrapped = entry.line.wrapped;
        entry.line = std::move(rest);
        entry.start += cut;
        m_dropped += cut;
        _measure(entry);
    }
}

TerminalLine Scrollback::pop_row() {
    if (m_size == 0) return TerminalLine();
    Entry& last = _entry(m_size - 1);
    RowBounds bounds;
    _bounds(last.line, m_width, last.rows - 1, &bounds);
    TerminalLine row = _slice(last.line, bounds.first_run, bounds.first_offset, bounds.end_run,
                              bounds.end_offset, m_width);
    row.wrapped = last.line.wrapped;
    if (last.rows == 1) {
        m_end -= 1;
        m_bytes -= last.bytes;
        last.bytes = 0;
        --m_size;
        if (m_size == 0) m_first = 0;
        return row;
    }
    // The line without its last row goes on in the screen.
    TerminalLine rest = _slice(last.line, 0, 0, bounds.first_run, bounds.first_offset,
                               std::numeric_limits<int>::max());
    rest.wrapped = true;
    m_end -= last.rows;
    last.line = std::move(rest);
    _measure(last);
    m_end += last.rows;
    return row;
}

std::vector<TerminalLine> Scrollback::take_tail(int rows) {
    int count = 0;
    int covered = 0;
    while (count < m_size && covered < rows) {
        covered += _entry(m_size - 1 - count).rows;
        ++count;
    }
    // A line that the first one taken goes on from is rewrapped with it.
    while (count < m_size) {
        const TerminalLine& before = _entry(m_size - 1 - count).line;
        if (!before.wrapped || before.cells() >= kMaxLineCells) break;
        ++count;
    }
    std::vector<TerminalLine> tail;
    tail.reserve(count);
    for (int i = m_size - count; i < m_size; ++i) {
        Entry& entry = _entry(i);
        m_bytes -= entry.bytes;
        entry.bytes = 0;
        tail.push_back(std::move(entry.line));
        entry.line = TerminalLine();
    }
    if (count > 0) m_end = _entry(m_size - count).start;
    m_size -= count;
    if (m_size == 0) {
        m_first = 0;
        m_end = 0;
    }
    return tail;
}

#pragma once

#include <vector>

#include "terminal/terminal_line.h"

// The scrollback's lines, oldest first, at most `limit` of them. Once full, a
// new line takes the oldest one's place and reuses its storage, so a flood
// of output scrolls without allocating a line.
class LineRing {
public:
    explicit LineRing(int limit);

    int size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    int limit() const { return m_limit; }
    const TerminalLine& operator[](int index) const { return m_lines[_slot(index)]; }
    const TerminalLine& at(int index) const { return m_lines[_slot(index)]; }

    // The place for a new newest line: the oldest line's when full (its old
    // contents still there, to be overwritten). Not to be called with limit 0.
    TerminalLine& push_slot();
    void push_back(TerminalLine line) { push_slot() = std::move(line); }
    void erase_last(int count);
    void clear();
    // A smaller limit drops the oldest lines over it.
    void set_limit(int limit);

private:
    int _slot(int index) const {
        const int at = m_first + index;
        const int capacity = static_cast<int>(m_lines.size());
        return at >= capacity ? at - capacity : at;
    }

    std::vector<TerminalLine> m_lines;
    int m_first = 0;
    int m_size = 0;
    int m_limit;
};

#include "terminal/line_ring.h"

#include <algorithm>
#include <cstring>

LineRing::LineRing(int limit) : m_limit(limit < 0 ? 0 : limit) {}

TerminalLine& LineRing::push_slot() {
    const int capacity = static_cast<int>(m_lines.size());
    if (m_size < capacity) {
        // Room in the storage there is (after erase_last or clear).
        ++m_size;
        return m_lines[_slot(m_size - 1)];
    }
    if (capacity < m_limit) {
        if (m_first != 0) {
            std::rotate(m_lines.begin(), m_lines.begin() + m_first, m_lines.end());
            m_first = 0;
        }
        m_lines.emplace_back();
        ++m_size;
        return m_lines.back();
    }
    // Full: the oldest line makes way. Its storage was last touched a whole
    // scrollback ago, so it is fetched ahead without waiting for it: the line
    // itself a few pushes early, then (its pointers at hand by then) the next
    // one's text and runs while this one fills.
    TerminalLine& slot = m_lines[m_first];
    m_first = m_first + 1 == capacity ? 0 : m_first + 1;
    constexpr int kAhead = 8;
    const int ahead = m_first + kAhead;
    __builtin_prefetch(&m_lines[ahead < capacity ? ahead : ahead % capacity], 1);
    TerminalLine& next = m_lines[m_first];
    const char* text = reinterpret_cast<const char*>(next.text.data_ptr());
    __builtin_prefetch(text, 1);
    __builtin_prefetch(text + 64, 1);
    __builtin_prefetch(text + 128, 1);
    // A QVector is its data pointer alone (QString has data_ptr(), QVector
    // hides it): copied out, not followed.
    static_assert(sizeof(next.runs) == sizeof(void*), "QVector holds one pointer");
    const void* runs = nullptr;
    std::memcpy(&runs, &next.runs, sizeof runs);
    __builtin_prefetch(runs, 1);
    return slot;
}

void LineRing::erase_last(int count) {
    m_size -= std::min(count, m_size);
}

void LineRing::clear() {
    m_lines.clear();
    m_lines.shrink_to_fit();
    m_first = 0;
    m_size = 0;
}

void LineRing::set_limit(int limit) {
    limit = std::max(0, limit);
    if (limit == m_limit) return;
    const int drop = std::max(0, m_size - limit);
    std::vector<TerminalLine> kept;
    kept.reserve(m_size - drop);
    for (int i = drop; i < m_size; ++i) kept.push_back(std::move(m_lines[_slot(i)]));
    m_lines = std::move(kept);
    m_first = 0;
    m_size = static_cast<int>(m_lines.size());
    m_limit = limit;
}

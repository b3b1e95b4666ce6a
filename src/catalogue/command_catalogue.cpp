/*
 * Parses the catalogue text into sections and keeps commands by category in a stable order.
 * parse_catalogue is a single pass that holds one open section until the next header or the end of
 * input. CommandCatalogue pairs a vector, which fixes the order, with a hash from name to vector
 * position, so the two must change together.
 */
#include "catalogue/command_catalogue.h"

namespace {

const QString header_mark = QStringLiteral("====");

// QChar::isSpace does not cover U+001C to U+001F, hence the extra range.
bool is_catalogue_space(QChar c) {
    const ushort code = c.unicode();
    return c.isSpace() || (code >= 0x1C && code <= 0x1F);
}

}  // namespace

QString trim_catalogue_line(const QString& line) {
    int begin = 0;
    int end = line.size();
    while (begin < end && is_catalogue_space(line.at(begin))) ++begin;
    while (end > begin && is_catalogue_space(line.at(end - 1))) --end;
    return line.mid(begin, end - begin);
}

QVector<CatalogueSection> parse_catalogue(const QStringList& lines) {
    QVector<CatalogueSection> sections;
    bool in_category = false;
    CatalogueSection pending;
    const auto store_pending = [&]() {
        if (in_category && !pending.commands.isEmpty()) sections.append(pending);
    };
    for (const QString& raw : lines) {
        const QString line = trim_catalogue_line(raw);
        if (line.isEmpty()) continue;
        // This test must precede the split below, since headers contain "=" themselves. A bare
        // "====" also counts as a header.
        if (line.startsWith(header_mark) && line.endsWith(header_mark)) {
            store_pending();
            pending = CatalogueSection{line, {}};
            in_category = true;
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0 || !in_category) continue;
        // "list=ls --color=auto" becomes "list" and "ls --color=auto".
        pending.commands.append({line.left(equals), line.mid(equals + 1)});
    }
    // No header follows the last section, so it is stored here.
    store_pending();
    return sections;
}

void CommandCatalogue::insert(const QString& category, const QVector<CatalogueCommand>& commands) {
    const auto existing = m_index.constFind(category);
    if (existing != m_index.constEnd()) {
        // The position in the index stays valid because entries are never removed singly.
        m_entries[existing.value()].second = commands;
        return;
    }
    m_index.insert(category, m_entries.size());
    m_entries.append({category, commands});
}

void CommandCatalogue::clear() {
    m_entries.clear();
    m_index.clear();
}

QStringList CommandCatalogue::categories() const {
    QStringList names;
    names.reserve(m_entries.size());
    for (const auto& entry : m_entries) names.append(entry.first);
    return names;
}

QVector<CatalogueCommand> CommandCatalogue::commands(const QString& category) const {
    const auto it = m_index.constFind(category);
    return it == m_index.constEnd() ? QVector<CatalogueCommand>() : m_entries.at(it.value()).second;
}

#pragma once

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

// One catalogue entry: the name the list shows and the command text sent.
using CatalogueCommand = QPair<QString, QString>;

// One category as read from the file, in file order.
struct CatalogueSection {
    QString name;
    QVector<CatalogueCommand> commands;
};

// Reads the catalogue text format. Each line is trimmed of Unicode white space
// (not of a byte-order mark); a line that starts and ends with "====" is a
// category header whose whole text is its name; after a header, a line with
// "=" is a command split at its first "=" (neither side trimmed again). Other
// lines, and commands before the first header, are skipped. A category is
// returned only when at least one command follows it; a name that occurs twice
// is returned twice.
QVector<CatalogueSection> parse_catalogue(const QStringList& lines);

// Trimming as the catalogue reads it: white space in the Unicode sense,
// U+3000, U+00A0 and the separators U+001C..U+001F included.
QString trim_catalogue_line(const QString& line);

// Category name -> commands, in the order the names first appeared. Storing a
// name again replaces its commands and keeps its first position.
class CommandCatalogue {
public:
    void insert(const QString& category, const QVector<CatalogueCommand>& commands);
    void clear();

    bool isEmpty() const { return m_entries.isEmpty(); }
    int size() const { return m_entries.size(); }
    bool contains(const QString& category) const { return m_index.contains(category); }
    QStringList categories() const;
    // Empty for an unknown category.
    QVector<CatalogueCommand> commands(const QString& category) const;

private:
    QVector<QPair<QString, QVector<CatalogueCommand>>> m_entries;
    QHash<QString, int> m_index;
};

// The catalogue text format: lines -> categories and commands -> the catalogue
// the panel reads. First byte: even = the rest as UTF-8 split into lines the
// way a fetched body is, odd = the rest as raw UTF-16 (lone surrogates too).

#include <QSet>

#include "catalogue/command_catalogue.h"
#include "catalogue/text_decoding.h"
#include "fuzz_support.h"

namespace {
const QString header_mark = QStringLiteral("====");

bool has_line_break(const QString& line) {
    for (const QChar c : line) {
        switch (c.unicode()) {
            case 0x0A:
            case 0x0B:
            case 0x0C:
            case 0x0D:
            case 0x1C:
            case 0x1D:
            case 0x1E:
            case 0x85:
            case 0x2028:
            case 0x2029:
                return true;
            default:
                break;
        }
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool raw = data[0] & 1;
    const QString text =
        raw ? fuzz::raw_utf16_text(data + 1, size - 1) : fuzz::utf8_text(data + 1, size - 1);
    const bool valid = fuzz::is_valid_utf16(text);

    const QStringList lines = split_lines(text);
    for (const QString& line : lines) FUZZ_CHECK(!has_line_break(line));
    if (valid) FUZZ_CHECK(fuzz::all_valid_utf16(lines));
    // Splitting loses only the breaks themselves.
    int kept = 0;
    for (const QString& line : lines) kept += line.size();
    FUZZ_CHECK(kept <= text.size());

    int headers = 0;
    for (const QString& line : lines) {
        const QString trimmed = trim_catalogue_line(line);
        FUZZ_CHECK(trim_catalogue_line(trimmed) == trimmed);
        FUZZ_CHECK(line.contains(trimmed));
        if (trimmed.startsWith(header_mark) && trimmed.endsWith(header_mark)) ++headers;
    }

    const QVector<CatalogueSection> sections = parse_catalogue(lines);
    FUZZ_CHECK(sections.size() <= headers);
    CommandCatalogue catalogue;
    QSet<QString> names;
    for (const CatalogueSection& section : sections) {
        // A category name is a whole trimmed header line.
        FUZZ_CHECK(section.name.size() >= header_mark.size());
        FUZZ_CHECK(section.name.startsWith(header_mark) && section.name.endsWith(header_mark));
        FUZZ_CHECK(trim_catalogue_line(section.name) == section.name);
        FUZZ_CHECK(!section.commands.isEmpty());
        if (valid) FUZZ_CHECK(fuzz::is_valid_utf16(section.name));
        for (const CatalogueCommand& command : section.commands) {
            // Split at the first "=" of a trimmed line: the name holds none, and
            // the two sides joined give the trimmed line back.
            FUZZ_CHECK(!command.first.contains(QLatin1Char('=')));
            const QString joined = command.first + QLatin1Char('=') + command.second;
            FUZZ_CHECK(trim_catalogue_line(joined) == joined);
            FUZZ_CHECK(!has_line_break(joined));
            if (valid) {
                FUZZ_CHECK(fuzz::is_valid_utf16(command.first));
                FUZZ_CHECK(fuzz::is_valid_utf16(command.second));
            }
        }
        catalogue.insert(section.name, section.commands);
        names.insert(section.name);
    }

    // The catalogue holds each name once, in first-seen order, with the commands
    // of the last section of that name.
    FUZZ_CHECK(catalogue.size() == names.size());
    const QStringList categories = catalogue.categories();
    FUZZ_CHECK(categories.size() == names.size());
    int next = 0;
    for (const CatalogueSection& section : sections) {
        if (next < categories.size() && categories.at(next) == section.name) ++next;
    }
    FUZZ_CHECK(next == categories.size());
    for (int i = sections.size() - 1, checked = 0; i >= 0 && checked < 8; --i, ++checked) {
        bool last = true;
        for (int j = i + 1; j < sections.size(); ++j)
            if (sections.at(j).name == sections.at(i).name) last = false;
        if (last) FUZZ_CHECK(catalogue.commands(sections.at(i).name) == sections.at(i).commands);
    }
    FUZZ_CHECK(!catalogue.contains(QStringLiteral("no such category")) ||
               names.contains(QStringLiteral("no such category")));
    return 0;
}

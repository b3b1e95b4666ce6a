/*
 * Looks up the widths that CharWidth::of() does not settle inline. The first call fills a table of
 * one byte per character under a UTF-8 locale, and later calls index it; characters above the
 * table are asked for one by one.
 */
#include "terminal/char_width.h"

#include <clocale>
#include <cstdint>
#include <locale.h>
#include <mutex>
#include <vector>
#include <wchar.h>

namespace {

// Planes 0 to 3 hold every character wider or narrower than one cell that
// programs meet; their widths are read once into a table.
constexpr char32_t kTableEnd = 0x40000;

// Null when neither locale is installed; of_other() then answers 1 throughout.
locale_t _utf8_locale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr))
            l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

int _ask(char32_t ch) {
    const locale_t locale = _utf8_locale();
    if (locale == static_cast<locale_t>(nullptr)) return 1;
    // wcwidth() depends on the current locale. uselocale() switches it for this thread alone, and
    // the previous one is put back afterwards.
    const locale_t previous = uselocale(locale);
    const int width = wcwidth(static_cast<wchar_t>(ch));
    uselocale(previous);
    return width < 0 ? 1 : (width > 2 ? 2 : width);
}

const std::vector<std::int8_t>& _table() {
    static const std::vector<std::int8_t> table = [] {
        std::vector<std::int8_t> widths(kTableEnd, 1);
        const locale_t locale = _utf8_locale();
        if (locale == static_cast<locale_t>(nullptr)) return widths;
        const locale_t previous = uselocale(locale);
        // Entries below 0xa0 keep the 1 they were filled with.
        for (char32_t ch = 0xa0; ch < kTableEnd; ++ch) {
            const int width = wcwidth(static_cast<wchar_t>(ch));
            widths[ch] = static_cast<std::int8_t>(width < 0 ? 1 : (width > 2 ? 2 : width));
        }
        uselocale(previous);
        return widths;
    }();
    return table;
}

}  // namespace

int CharWidth::of_other(char32_t ch) {
    // The pointer stays valid because the static table is never resized.
    static const std::int8_t* const table = _table().data();
    if (ch < kTableEnd) return table[ch];
    if (ch > 0x10ffff) return 1;
    return _ask(ch);
}

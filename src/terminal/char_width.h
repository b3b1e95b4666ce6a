#pragma once

// How many cells a character takes on the screen, as the server's programs
// count them: the C library's wcwidth() in a UTF-8 locale. 0 for combining
// marks and other characters drawn over the one before, 2 for wide (East
// Asian, emoji with emoji presentation), 1 otherwise (also for characters
// wcwidth() knows nothing of).
namespace CharWidth {
// Any character but the two commonest kinds, which of() answers inline.
int of_other(char32_t ch);

inline int of(char32_t ch) {
    if (ch < 0x300) return 1;  // Latin, before the first combining marks
    // The bulk of Chinese text: ideographs every C library counts as wide.
    if (ch >= 0x4e00 && ch <= 0x9fa5) return 2;
    return of_other(ch);
}
}  // namespace CharWidth

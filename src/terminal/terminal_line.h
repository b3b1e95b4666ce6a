#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>
#include <cstring>

// How a cell looks. Colours are packed: 0 is the default colour, kIndexed |
// n one of the 256 palette colours, kRgb | 0xRRGGBB a 24-bit colour.
struct TerminalAttributes {
    enum Flag : quint16 {
        Bold = 1,
        Underline = 2,
        Italic = 4,
        Blink = 8,
        Inverse = 16,
        Strike = 32,
        Dim = 64,
        Conceal = 128,
        Overline = 256,
        // Underline styles, each set together with Underline.
        UnderlineDouble = 512,
        UnderlineCurly = 1024,
        UnderlineDotted = 2048,
        UnderlineDashed = 4096,
    };
    static constexpr quint16 kUnderlineStyles =
        UnderlineDouble | UnderlineCurly | UnderlineDotted | UnderlineDashed;
    static constexpr quint32 kIndexed = 0x01000000;
    static constexpr quint32 kRgb = 0x02000000;

    quint32 foreground = 0;
    quint32 background = 0;
    quint16 flags = 0;
    // The link (OSC 8) the text belongs to: the terminal's number for its
    // address, 0 for none.
    quint16 link = 0;

    // Compared for every cell packed or drawn: as two words rather than four
    // fields (there is no padding to differ).
    bool operator==(const TerminalAttributes& other) const {
        return std::memcmp(this, &other, sizeof(TerminalAttributes)) == 0;
    }
    bool operator!=(const TerminalAttributes& other) const { return !(*this == other); }
};
static_assert(sizeof(TerminalAttributes) == 12, "compared as plain bytes: no padding");

// Cells of one look in a row, with their text. A narrow run has one UTF-16
// unit per cell; a wide run one per two cells (East Asian characters); a
// cluster run is a single character (a cell with combining marks, or one
// outside the Basic Multilingual Plane) covering `cells` cells.
struct TerminalRun {
    enum Kind : quint8 { Narrow, Wide, Cluster };
    quint16 column = 0;
    quint16 cells = 0;
    int text_start = 0;
    int text_length = 0;
    Kind kind = Narrow;
    TerminalAttributes attributes;
};

// A row as stored in the scrollback and handed to the painter: its text
// without trailing blanks, and the runs that cover it from column 0. This is
// all a line costs in the scrollback: a few bytes per character and one run
// per change of look.
struct TerminalLine {
    QString text;
    QVector<TerminalRun> runs;
    // The line went on to the next row when the width ran out (a soft wrap).
    bool wrapped = false;

    // The cell count the runs cover.
    int cells() const { return runs.isEmpty() ? 0 : runs.last().column + runs.last().cells; }
    // The column of a text position (the end of the line for the text's length).
    int column_of(int position) const;
    // The text position of a column: a column inside a wide character or a
    // cluster gives that character's start.
    int position_of(int column) const;
};

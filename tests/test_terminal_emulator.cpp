/*
 * Feeds raw terminal bytes to a TerminalEmulator and compares what it exposes afterwards: screen
 * text, cells, runs, cursor, scrollback, title, bell and the bytes meant for the server. Many
 * tests are table driven: a slot ending in _data fills rows that the slot of the same base name
 * fetches one at a time. Tests build their own small emulators, so no state passes from one case
 * to the next. Within a case the order of calls matters, because feed, resize and the limit
 * setters change the emulator in place, while the take_ calls checked twice here return nothing
 * the second time. Several tests run the same input whole and one byte at a time, since the result
 * must not depend on how reads are cut.
 */
#include <QRandomGenerator>
#include <QtTest>

#include "terminal/terminal_emulator.h"

// The emulation core behind its adapter: bytes in, screen text, cursor,
// scrollback and replies out.
class TerminalEmulatorTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs private slots as tests but treats a _data slot as the table for its partner.
    // The two names must stay in step, or the partner runs without rows and its QFETCH fails.
    void screen_text_data();
    void screen_text();
    void scrollback_keeps_the_newest_lines();
    void alternate_screen_leaves_no_scrollback();
    void answers_queries_and_keeps_the_title();
    void answers_colour_queries_data();
    void answers_colour_queries();
    void resize_follows();
    void edits_data();
    void edits();
    void whole_reads_match_single_bytes_data();
    void whole_reads_match_single_bytes();
    void looks_of_cells();
    void wide_character_at_the_margin();
    void runs_map_text_to_columns();
    void packed_runs_data();
    void packed_runs();
    void shorter_screen_keeps_the_lines_above_the_cursor();
    void keys_data();
    void keys();
    void paste_data();
    void paste();
    void hostile_sequences_data();
    void hostile_sequences();
    void widths_data();
    void widths();
    void colour_forms_data();
    void colour_forms();
    void rewraps_on_resize();
    void rewrap_matches_printing_at_the_width_data();
    void rewrap_matches_printing_at_the_width();
    void scrollback_byte_budget();
    void alternate_screen_is_not_rewrapped();
    void shorter_screen_behind_the_alternate_one();
    void clear_scrollback();
    void scrollback_limit_changes();
    void links_mark_their_cells();
    void bell_is_reported();
    void masks_printed_text_only();
};

void TerminalEmulatorTest::screen_text_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QPoint>("cursor");
    // The expected text joins all four rows with line breaks and puts none after the last, so two
    // used rows give "hello\nworld\n\n". The cursor is a zero-based point of column then row: five
    // letters into the second row is (5, 1).
    QTest::newRow("lines") << QByteArray("hello\r\nworld") << "hello\nworld\n\n" << QPoint(5, 1);
    QTest::newRow("colours leave text alone")
        << QByteArray("\x1b[1;32mgreen\x1b[0m \x1b[38;5;208mo\x1b[38;2;1;2;3mk\x1b[0m")
        << "green ok\n\n\n"
        << QPoint(8, 0);
    // Addresses in the sequence are row then column and count from 1, the reverse of the QPoint.
    // 2;3 puts X at column 2 of row 1, which shows as two blanks before it, and Y at the origin
    // leaves the cursor at (1, 0).
    QTest::newRow("cursor addressing") << QByteArray("\x1b[2;3HX\x1b[1;1HY") << "Y\n  X\n\n"
                                       << QPoint(1, 0);
    // The title string prints nothing. The prompt is 11 cells with its closing blank; the row's
    // text drops that blank, but the cursor still counts it.
    QTest::newRow("prompt with bracketed paste and title")
        << QByteArray("\x1b[?2004h\x1b]0;user@vm: ~\x07user@vm:~$ ") << "user@vm:~$\n\n\n"
        << QPoint(11, 0);
    // Two cells each, once in the text; the cursor counts cells.
    QTest::newRow("wide characters") << QByteArray("中文ab") << "中文ab\n\n\n" << QPoint(6, 0);
    // The literal is cut in two because a hex escape takes every hex digit after it, and the b
    // would be read as part of the byte. The lone 0xff takes one cell, so the cursor ends at 3.
    QTest::newRow("invalid UTF-8 is one replacement")
        << QByteArray(
               "a\xff"
               "b")
        << QStringLiteral("a\uFFFDb\n\n\n") << QPoint(3, 0);
    // The return goes back to column 0 and the erase clears from there to the end, so nothing of
    // "abcdef" is left behind the two digits.
    QTest::newRow("erase line") << QByteArray("abcdef\r\x1b[K12") << "12\n\n\n" << QPoint(2, 0);
}

void TerminalEmulatorTest::screen_text() {
    QFETCH(QByteArray, input);
    QFETCH(QString, screen);
    QFETCH(QPoint, cursor);
    TerminalEmulator emulator(4, 20);
    emulator.feed(input);
    QCOMPARE(emulator.screen_text(), screen);
    QCOMPARE(emulator.cursor(), cursor);
    // No row of the table has more than four lines of output, so a line found in the scrollback
    // would mean that something scrolled without need.
    QCOMPARE(emulator.scrollback_size(), 0);
}

// The third constructor argument is the scrollback limit in lines. It is kept below the number of
// lines scrolled off, so that dropping the oldest is exercised.
void TerminalEmulatorTest::scrollback_keeps_the_newest_lines() {
    TerminalEmulator emulator(3, 10, 5);
    QByteArray input;
    for (int i = 1; i <= 20; ++i) input += QByteArray::number(i) + "\r\n";
    // In slices, as the network delivers.
    for (int i = 0; i < input.size(); i += 7) emulator.feed(input.mid(i, 7));
    // 20 lines and the empty one after them on a 3-row screen: 18 scrolled
    // off, of which the newest 5 are kept.
    QCOMPARE(emulator.scrollback_size(), 5);
    QCOMPARE(emulator.scrollback_line(0), QStringLiteral("14"));
    QCOMPARE(emulator.scrollback_line(4), QStringLiteral("18"));
    QCOMPARE(emulator.screen_text(), QStringLiteral("19\n20\n"));
}

void TerminalEmulatorTest::alternate_screen_leaves_no_scrollback() {
    TerminalEmulator emulator(3, 10);
    emulator.feed("before\r\n");
    emulator.feed("\x1b[?1049h");
    QVERIFY(emulator.alternate_screen());
    // On the main screen these ten lines and the empty one after them would push 8 rows off a
    // 3-row screen. Here they must leave no trace, neither now nor after the switch back.
    for (int i = 0; i < 10; ++i) emulator.feed("vim line\r\n");
    QCOMPARE(emulator.scrollback_size(), 0);
    emulator.feed("\x1b[?1049l");
    QVERIFY(!emulator.alternate_screen());
    QCOMPARE(emulator.line_text(0), QStringLiteral("before"));
    QCOMPARE(emulator.scrollback_size(), 0);
}

void TerminalEmulatorTest::answers_queries_and_keeps_the_title() {
    TerminalEmulator emulator(5, 20);
    emulator.feed("ab\x1b[6n");
    // Cursor position report: row 1, column 3.
    QCOMPARE(emulator.take_replies(), QByteArray("\x1b[1;3R"));
    // Taking the replies empties them. A second call that returned the report again would send it
    // to the server twice.
    QCOMPARE(emulator.take_replies(), QByteArray());
    emulator.feed("\x1b]2;a <b>title</b>\x07");
    // The title is kept as the plain text that was sent, markup included, so whoever shows it has
    // to treat it as text and not as rich text. The row still reads "ab", as no part of the title
    // was printed.
    QCOMPARE(emulator.title(), QStringLiteral("a <b>title</b>"));
    QCOMPARE(emulator.line_text(0), QStringLiteral("ab"));
}

void TerminalEmulatorTest::answers_colour_queries_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("answer");
    // Colours as set below: text abb2bf, background 282c34, cursor 112233,
    // palette entry N = (N, 255 - N, 7).
    QTest::newRow("background, BEL")
        << QByteArray("\x1b]11;?\x07") << QByteArray("\x1b]11;rgb:2828/2c2c/3434\x07");
    // The answer ends the way the query did, BEL for BEL and ST for ST. Each 8-bit channel is
    // doubled to 16 bits, so 0x28 becomes 2828.
    QTest::newRow("background, ST")
        << QByteArray("\x1b]11;?\x1b\\") << QByteArray("\x1b]11;rgb:2828/2c2c/3434\x1b\\");
    QTest::newRow("text colour") << QByteArray("\x1b]10;?\x07")
                                 << QByteArray("\x1b]10;rgb:abab/b2b2/bfbf\x07");
    QTest::newRow("cursor colour, ST")
        << QByteArray("\x1b]12;?\x1b\\") << QByteArray("\x1b]12;rgb:1111/2222/3333\x1b\\");
    // One sequence can ask for several colours: each further question mark stands for the next
    // number. The first here is 10 and the second 11, and each gets an answer of its own.
    QTest::newRow("10;?;? asks for the text and the background")
        << QByteArray("\x1b]10;?;?\x07")
        << QByteArray("\x1b]10;rgb:abab/b2b2/bfbf\x07\x1b]11;rgb:2828/2c2c/3434\x07");
    // U+009D, sent as two bytes of UTF-8, opens an OSC string as ESC ] does; the answer still uses
    // the ESC form. The literal is split because the digits of 11 would otherwise join the hex
    // escape.
    QTest::newRow("C1 OSC") << QByteArray(
                                   "\xc2\x9d"
                                   "11;?\x07")
                            << QByteArray("\x1b]11;rgb:2828/2c2c/3434\x07");
    // Answers come in the order asked, not by index. Entry 16 is (16, 239, 7), in hex 10, ef and
    // 07, which gives 1010/efef/0707.
    QTest::newRow("palette, several indexes")
        << QByteArray("\x1b]4;1;?;255;?;16;?\x07")
        << QByteArray(
               "\x1b]4;1;rgb:0101/fefe/0707\x07\x1b]4;255;rgb:ffff/0000/0707\x07"
               "\x1b]4;16;rgb:1010/efef/0707\x07");
    QTest::newRow("palette, ST") << QByteArray("\x1b]4;0;?\x1b\\")
                                 << QByteArray("\x1b]4;0;rgb:0000/ffff/0707\x1b\\");
    // Pairs of index and value are read in turn. The first pair tries to set entry 2 to red and is
    // passed over; the second asks for entry 2 and gets the colour set by the view, (2, 253, 7).
    QTest::newRow("palette changes not followed, the queries among them answered")
        << QByteArray("\x1b]4;2;rgb:ff/00/00;2;?\x07")
        << QByteArray("\x1b]4;2;rgb:0202/fdfd/0707\x07");
    // The index is parsed and written anew, so 007 comes back as 7. Echoing the received text
    // would let the server choose bytes that are then sent back as if typed.
    QTest::newRow("the index as our number, not the server's text")
        << QByteArray("\x1b]4;007;?\x07") << QByteArray("\x1b]4;7;rgb:0707/f8f8/0707\x07");
    QTest::newRow("index past the palette") << QByteArray("\x1b]4;256;?\x07") << QByteArray();
    // A bad index ends the whole sequence: in "4;x;?;1;?" the query for entry 1 is well formed but
    // goes unanswered too.
    QTest::newRow("index that is no number")
        << QByteArray("\x1b]4;1<b>;?\x07\x1b]4;x;?;1;?\x07\x1b]4;-1;?\x07") << QByteArray();
    QTest::newRow("background change not followed")
        << QByteArray("\x1b]11;#ffffff\x07\x1b]11;?\x07")
        << QByteArray("\x1b]11;rgb:2828/2c2c/3434\x07");
    // Reverse video is on when the queries arrive, so 11 gives the text colour and 10 the
    // background, which is what the screen then shows.
    QTest::newRow("reverse video swaps text and background")
        << QByteArray("\x1b[?5h\x1b]11;?\x07\x1b]10;?\x07")
        << QByteArray("\x1b]11;rgb:abab/b2b2/bfbf\x07\x1b]10;rgb:2828/2c2c/3434\x07");
    // In "12;?;?" the second question mark means 13, which has no answer, so just the cursor
    // colour comes back.
    QTest::newRow("other colours (13-19) not answered")
        << QByteArray("\x1b]13;?\x07\x1b]12;?;?\x07")
        << QByteArray("\x1b]12;rgb:1111/2222/3333\x07");
}

void TerminalEmulatorTest::answers_colour_queries() {
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, answer);
    QVector<QRgb> palette(256);
    // Each entry gets its own colour with unlike channels, so an answer with the wrong index or
    // with red and green exchanged cannot pass.
    for (int i = 0; i < 256; ++i) palette[i] = qRgb(i, 255 - i, 7);
    // Whole, and a byte at a time.
    for (int slice : {query.size(), 1}) {
        TerminalEmulator emulator(3, 20);
        // After the palette come the text, background and cursor colours, in that order.
        emulator.set_colours(palette, 0xabb2bf, 0x282c34, 0x112233);
        for (int i = 0; i < query.size(); i += slice) emulator.feed(query.mid(i, slice));
        QCOMPARE(emulator.take_output(), answer);
        // Three empty rows joined by two line breaks: neither the query nor its answer may be
        // printed.
        QCOMPARE(emulator.screen_text(), QStringLiteral("\n\n"));
    }
    // Without the colours (no view), nothing is answered.
    TerminalEmulator bare(3, 20);
    // Each query is also fed to an emulator that was never given colours. An answer made up from
    // default colours would tell the server something the view does not show.
    bare.feed(query);
    QCOMPARE(bare.take_output(), QByteArray());
}

void TerminalEmulatorTest::resize_follows() {
    TerminalEmulator emulator(4, 20);
    // Sixteen characters fit on one row of 20 columns, so the split checked below comes from the
    // resize alone.
    emulator.feed("0123456789abcdef");
    emulator.resize(6, 8);
    QCOMPARE(emulator.rows(), 6);
    QCOMPARE(emulator.cols(), 8);
    // The line rewraps at the new width; the cursor stays after its text.
    QCOMPARE(emulator.line_text(0), QStringLiteral("01234567"));
    QCOMPARE(emulator.line_text(1), QStringLiteral("89abcdef"));
    // The flag says that this row continues on the next one. It is what lets a later resize join
    // the two again, and what tells a wrap from a real line end.
    QVERIFY(emulator.screen_line(0).wrapped);
    // Both rows are exactly full, so the place after the text would be column 8, which does not
    // exist. The cursor stays on the last column, 7, until more text arrives.
    QCOMPARE(emulator.cursor(), QPoint(7, 1));
    // New text wraps at the new width.
    emulator.feed("\r\nabcdefghij");
    QCOMPARE(emulator.line_text(2), QStringLiteral("abcdefgh"));
    QCOMPARE(emulator.line_text(3), QStringLiteral("ij"));
    // A size with no rows is refused, and the earlier 6 rows stay.
    emulator.resize(0, 5);  // ignored
    QCOMPARE(emulator.rows(), 6);
}

// Runs of text, line ends and whole control sequences take short cuts when a
// read holds them entirely; one byte at a time takes none. Both must leave
// exactly the same cells, looks, cursor and scrollback.
void TerminalEmulatorTest::whole_reads_match_single_bytes_data() {
    // There is no column for the expected result: the emulator fed byte by byte is the reference,
    // so a new row needs nothing but its input.
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("colours, semicolon and colon forms")
        << QByteArray("a\x1b[38;5;208mb\x1b[48:2::10:20:30mc\x1b[0;1;3;4:3;53md\x1b[mE\x1b[;1m.");
    QTest::newRow("empty and huge parameters")
        << QByteArray("\x1b[;;mA\x1b[99999999;5HB\x1b[1;;3mC\x1b[:1mD\x1b[5;mE");
    // Forty numbers and the closing 7 make 41 parameters, more than the 32 named in the row. A
    // colon follows the first of every three, so both separators occur before and after that
    // point.
    QByteArray many("\x1b[");
    for (int i = 0; i < 40; ++i) many += QByteArray::number(i % 9 + 1) + (i % 3 == 0 ? ":" : ";");
    many += "7mX\x1b[0m";
    QTest::newRow("more than 32 parameters") << many;
    QTest::newRow("private modes and odd forms") << QByteArray(
        "\x1b[?25l\x1b[?2004h\x1b[>c\x1b[1?m\x1b[ q\x1b[2 qA\x1b[?1049hB\x1b[?1049lC");
    // "123" and three wide characters fill 9 of 10 columns. The fourth needs two, so it starts the
    // next row, and the five left fill that row to its very end before the line break comes.
    QTest::newRow("Chinese to the margin and past it") << QByteArray(
        "123\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87"
        "\xe4\xb8\xad\xe6\x96\x87\r\n\xe4\xb8\xad");
    // The three characters cover columns 0-1, 2-3 and 4-5. Writing starts at column 1, so each new
    // wide character covers halves of two old ones, and x lands on the last half left over.
    QTest::newRow("wide over wide halves")
        << QByteArray("\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\r\x1b[1C\xe6\x96\x87\xe6\x96\x87x");
    // Covers three paths: a wide character with one column left, one inserted at the start of a
    // row, and one that follows z in column 10, where the wrap is still pending.
    QTest::newRow("wide in insert mode and after a pending wrap")
        << QByteArray("abcdefghi\xe4\xb8\xad\x1b[4h\r\xe6\x96\x87\x1b[4l\x1b[1;10Hz\xe4\xb8\xad");
    QTest::newRow("narrow and wide, accents and marks") << QByteArray(
        "\xc3\xa9\xe4\xb8\xad\xcc\x81\xc3\xa9\xe2\x94\x80\xe4\xb8\xad\xf0\x9f\xa5\xba!");
    QTest::newRow("C1 controls in two bytes") << QByteArray(
        "a\xc2\x9b"
        "31mb\xc2\x85\xe4\xb8\xad\xc2\x9b"
        "0mc");
    // CAN inside "ESC [ 31" ends the sequence, so the m after it is text and not the end of a
    // colour change. A short cut that looks for the final letter alone would miss this.
    QTest::newRow("controls between text")
        << QByteArray("1\r\n2\t3\x08\x08x\x0b\x0cy\x18z\x1a\x1b[31\x18m\x07w\x7fv");
    // In order: a three-byte character cut short by a whole one, an encoded surrogate, two
    // overlong forms and a value above U+10FFFF. Each way of reading has to make the same
    // replacements before "ok".
    QTest::newRow("broken UTF-8") << QByteArray(
        "\xe4\xb8\xe6\x96\x87\xed\xa0\x80\xc0\xaf\xe0\x80\x80\xf4\x90\x80\x80ok");
    QByteArray lines;
    // Thirty lines on a 4-row screen send most of them into the scrollback, each with a narrow
    // coloured part and a wide one, so the comparison of stored rows has several runs to check.
    for (int i = 0; i < 30; ++i)
        lines += "\x1b[3" + QByteArray::number(i % 8) + "m" + QByteArray::number(i) +
                 " \xe4\xb8\xad\x1b[0m\r\n";
    QTest::newRow("lines into the scrollback") << lines;
}

void TerminalEmulatorTest::whole_reads_match_single_bytes() {
    QFETCH(QByteArray, input);
    TerminalEmulator whole(4, 10);
    TerminalEmulator bytes(4, 10);
    whole.feed(input);
    // Every character of more than one byte and every escape sequence is cut at each possible
    // place, so the parser has to carry its state from call to call.
    for (int i = 0; i < input.size(); ++i) bytes.feed(input.mid(i, 1));
    const auto same_line = [](const TerminalLine& a, const TerminalLine& b) {
        // The run counts are compared before the loop, which indexes both lists by the length of
        // the first.
        if (a.text != b.text || a.wrapped != b.wrapped || a.runs.size() != b.runs.size())
            return false;
        for (int i = 0; i < a.runs.size(); ++i) {
            const TerminalRun& x = a.runs.at(i);
            const TerminalRun& y = b.runs.at(i);
            if (x.column != y.column || x.cells != y.cells || x.text_start != y.text_start ||
                x.text_length != y.text_length || x.kind != y.kind || x.attributes != y.attributes)
                return false;
        }
        return true;
    };
    for (int row = 0; row < whole.rows(); ++row)
        QVERIFY2(same_line(whole.screen_line(row), bytes.screen_line(row)),
                 qPrintable(QStringLiteral("row %1: \"%2\" against \"%3\"")
                                .arg(row)
                                .arg(whole.line_text(row), bytes.line_text(row))));
    QCOMPARE(whole.cursor(), bytes.cursor());
    // This comes before the loop because QCOMPARE leaves the function on a mismatch; the loop then
    // reads both emulators with indexes valid for the first.
    QCOMPARE(whole.scrollback_size(), bytes.scrollback_size());
    for (int i = 0; i < whole.scrollback_size(); ++i)
        QVERIFY2(same_line(whole.scrollback(i), bytes.scrollback(i)),
                 qPrintable(QString::number(i)));
}

// Edits that move part of a row or part of the screen, each fed in one-byte
// slices too, so that split UTF-8 and split escape sequences are covered.
void TerminalEmulatorTest::edits_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<int>("scrollback");
    // The rest of the row moves right by two cells and the cursor stays at column 0, so the result
    // begins with two blanks.
    QTest::newRow("insert characters") << QByteArray("abcdef\r\x1b[2@") << "  abcdef\n\n" << 0;
    QTest::newRow("delete characters") << QByteArray("abcdef\r\x1b[2P") << "cdef\n\n" << 0;
    QTest::newRow("insert line") << QByteArray("a\r\nb\x1b[1;1H\x1b[L") << "\na\nb" << 0;
    // A deleted line is gone, even at the top (xterm and tmux alike).
    QTest::newRow("delete line") << QByteArray("a\r\nb\r\nc\x1b[1;1H\x1b[M") << "b\nc\n" << 0;
    // Scrolling inside a region keeps the scrollback as it was.
    QTest::newRow("scroll region")
        << QByteArray("top\x1b[2;3r\x1b[2;1H1\r\n2\r\n3\r\n4\x1b[r") << "top\n3\n4" << 0;
    // Five lines on three rows: two scroll off the top and count as scrollback, unlike the scroll
    // inside a region above.
    QTest::newRow("scroll of the whole screen")
        << QByteArray("1\r\n2\r\n3\r\n4\r\n5") << "3\n4\n5" << 2;
    // The rows move down, an empty one appears on top and "3" falls off the bottom. Lines lost at
    // the bottom do not go to the scrollback.
    QTest::newRow("reverse index at the top")
        << QByteArray("1\r\n2\r\n3\x1b[1;1H\x1bM") << "\n1\n2" << 0;
    // Erasing clears the rows where they stand; the two lines are not pushed into the scrollback.
    QTest::newRow("erase screen") << QByteArray("1\r\n2\x1b[2J") << "\n\n" << 0;
    // The x goes to column 1, the right half of the first character. Its left half cannot stand
    // alone and becomes a blank, while the second character at columns 2-3 is untouched.
    QTest::newRow("Chinese overwritten in half")
        << QByteArray("\xe4\xb8\xad\xe6\x96\x87\r\x1b[1Cx") << " x\u6587\n\n"
        << 0;
    // The mark joins the cell of the e, so the text has three code units for two cells.
    QTest::newRow("combining mark") << QByteArray("e\xcc\x81!") << "e\u0301!\n\n" << 0;
    // A whole wide character moves with the cells around it.
    QTest::newRow("insert before a wide character")
        << QByteArray("\xe4\xb8\xad\xe6\x96\x87\r\x1b[@") << " \u4e2d\u6587\n\n"
        << 0;
    QTest::newRow("delete before a wide character") << QByteArray(
                                                           "a\xe4\xb8\xad"
                                                           "b\r\x1b[P")
                                                    << "\u4e2d"
                                                       "b\n\n"
                                                    << 0;
    // One cell is deleted, not one character. The right half that moves to column 0 has lost its
    // other half and turns into a blank, so b ends at column 1.
    QTest::newRow("delete the left half of a wide character") << QByteArray(
                                                                     "\xe4\xb8\xad"
                                                                     "b\r\x1b[P")
                                                              << " b\n\n"
                                                              << 0;
}

void TerminalEmulatorTest::edits() {
    QFETCH(QByteArray, input);
    QFETCH(QString, screen);
    QFETCH(int, scrollback);
    // The first pass feeds everything in one call, the second in single bytes.
    for (int slice : {input.size(), 1}) {
        TerminalEmulator emulator(3, 10);
        for (int i = 0; i < input.size(); i += slice) emulator.feed(input.mid(i, slice));
        QCOMPARE(emulator.screen_text(), screen);
        QCOMPARE(emulator.scrollback_size(), scrollback);
    }
}

void TerminalEmulatorTest::looks_of_cells() {
    TerminalEmulator emulator(3, 20);
    emulator.feed(
        "\x1b[1;4;31mA\x1b[0mB\x1b[38;5;208;7mC\x1b[0;48;2;1;2;3mD\x1b[0m\x1b[9;3mE\x1b[0m");
    using A = TerminalAttributes;
    // The flags are cast to quint16 because joining enumerators gives a wider type, and QCOMPARE
    // wants the same type on both sides.
    QCOMPARE(emulator.cell(0, 0).attributes.flags, quint16(A::Bold | A::Underline));
    // A colour carries its kind in the same number: kIndexed or kRgb is joined with the index or
    // the value. So palette entry 1 and the RGB value 1 stay distinct, and a default look has
    // neither mark.
    QCOMPARE(emulator.cell(0, 0).attributes.foreground, A::kIndexed | 1);
    QCOMPARE(emulator.cell(0, 1).attributes, A());
    QCOMPARE(emulator.cell(0, 2).attributes.foreground, A::kIndexed | 208);
    QCOMPARE(emulator.cell(0, 2).attributes.flags, quint16(A::Inverse));
    QCOMPARE(emulator.cell(0, 3).attributes.background, A::kRgb | 0x010203);
    QCOMPARE(emulator.cell(0, 4).attributes.flags, quint16(A::Strike | A::Italic));
    // Erasing with a background colour set paints it; the line keeps it.
    emulator.feed("\r\n\x1b[44m\x1b[K\x1b[0m");
    // The last column was never printed to, so its colour can come only from the erase. That makes
    // the row 20 cells long, whereas the untouched end of row 0 is left out of its text.
    QCOMPARE(emulator.cell(1, 19).attributes.background, A::kIndexed | 4);
    QCOMPARE(emulator.screen_line(1).cells(), 20);
    // Runs split where the look changes.
    const TerminalLine line = emulator.screen_line(0);
    QCOMPARE(line.text, QStringLiteral("ABCDE"));
    // No two neighbours among the five letters share a look, so each gets a run of its own.
    QCOMPARE(line.runs.size(), 5);
    // Three private modes: cursor hidden, reverse video on and mouse reports for clicks.
    emulator.feed("\x1b[?25l\x1b[?5h\x1b[?1000h");
    QVERIFY(!emulator.cursor_visible());
    QVERIFY(emulator.reverse_video());
    QCOMPARE(emulator.mouse_mode(), TerminalEmulator::MouseClick);
}

void TerminalEmulatorTest::wide_character_at_the_margin() {
    TerminalEmulator emulator(3, 5);
    emulator.feed("abcd\xe4\xb8\xad");
    // No room for both halves: the character goes to the next line whole.
    QCOMPARE(emulator.screen_text(), QStringLiteral("abcd\n\u4e2d\n"));
    QCOMPARE(emulator.cursor(), QPoint(2, 1));
    // A narrower screen moves a wide character that no longer fits whole.
    emulator.feed("\r\nab\xe4\xb8\xad");
    // The last row holds "ab" and a wide character, 4 cells. At 3 columns the character would have
    // one half on each side of the margin, so it moves down whole and column 2 after "ab" stays
    // empty.
    emulator.resize(3, 3);
    QCOMPARE(emulator.line_text(1), QStringLiteral("ab"));
    QCOMPARE(emulator.line_text(2), QStringLiteral("\u4e2d"));
}

void TerminalEmulatorTest::runs_map_text_to_columns() {
    TerminalEmulator emulator(2, 20);
    const QByteArray input(
        "a\xe4\xb8\xad\xe6\x96\x87"
        "b\xf0\x9f\x98\x80"
        "c");
    emulator.feed(input);
    const TerminalLine line = emulator.screen_line(0);
    // Positions count UTF-16 units, so the emoji takes two, 4 and 5, and c is at 6. In columns the
    // emoji takes 6-7 and c is at 8, which makes 7 units against 9 cells.
    QCOMPARE(line.text, QString::fromUtf8(input));
    // a at 0, 中 at 1-2, 文 at 3-4, b at 5, the emoji, c after it.
    QCOMPARE(line.column_of(0), 0);
    QCOMPARE(line.column_of(2), 3);
    QCOMPARE(line.column_of(3), 5);
    QCOMPARE(line.column_of(4), 6);
    // Column 4 is the right half of the second wide character, which starts at column 3. Both
    // halves lead to the same position, so a click on either finds the whole character.
    QCOMPARE(line.position_of(4), 2);
    QCOMPARE(line.position_of(5), 3);
    QCOMPARE(line.position_of(6), 4);
    // The end of the text and the end of the cells map to each other as well. A selection needs
    // this, since its end lies one past the last character.
    QCOMPARE(line.column_of(line.text.size()), line.cells());
    QCOMPARE(line.position_of(line.cells()), line.text.size());
}

// A row as the painter and the scrollback get it: its text and its runs,
// each as "column+cells text_start+text_length kind" (N narrow, W wide, C
// cluster, with * where the look is not the default).
void TerminalEmulatorTest::packed_runs_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("runs");
    const QByteArray zhong("\xe4\xb8\xad");
    const QByteArray wen("\xe6\x96\x87");
    QTest::newRow("one look") << QByteArray("abc de") << "abc de"
                              << "0+6 0+6 N";
    QTest::newRow("a colour in the middle") << QByteArray("ab\x1b[31mcd\x1b[0mef") << "abcdef"
                                            << "0+2 0+2 N|2+2 2+2 N*|4+2 4+2 N";
    // Three characters share one run although each takes two cells: 6 cells but 3 units of text.
    // Within a W run the column is therefore twice the offset into the text.
    QTest::newRow("wide only") << zhong + wen + zhong << "中文中"
                               << "0+6 0+3 W";
    QTest::newRow("wide, a colour in the middle")
        << zhong + "\x1b[32m" + wen + zhong + "\x1b[0m" + wen << "中文中文"
        << "0+2 0+1 W|2+4 1+2 W*|6+2 3+1 W";
    QTest::newRow("narrow, wide, narrow") << "ab" + zhong + wen + "cd"
                                          << "ab中文cd"
                                          << "0+2 0+2 N|2+4 2+2 W|6+2 4+2 N";
    // The left half that lost its partner becomes an ordinary blank, so it joins x in one narrow
    // run, and the second character follows at column 2.
    QTest::newRow("a cut wide character at the start") << zhong + wen + "\r\x1b[1Cx"
                                                       << " x文"
                                                       << "0+2 0+2 N|2+2 2+1 W";
    // The emoji is two cells and two UTF-16 units, which fits neither a narrow run nor a wide one,
    // so it gets a cluster run of its own. The text offset of all that follows is one higher for
    // it.
    QTest::newRow("outside the BMP") << QByteArray("a\xf0\x9f\xa5\xba") + zhong + "b"
                                     << "a\U0001F97A中b"
                                     << "0+1 0+1 N|1+2 1+2 C|3+2 3+1 W|5+1 4+1 N";
    QTest::newRow("a mark") << QByteArray("ae\xcc\x81z") << "ae\u0301z"
                            << "0+1 0+1 N|1+1 1+2 C|2+1 3+1 N";
    // The painted blanks are real text here: ten of them fill the 12 columns and form a run with a
    // look. Blanks in the default look would have been left out.
    QTest::newRow("erased in colour to the end") << QByteArray("ab\x1b[44m\x1b[K") << "ab          "
                                                 << "0+2 0+2 N|2+10 2+10 N*";
}

void TerminalEmulatorTest::packed_runs() {
    QFETCH(QByteArray, input);
    QFETCH(QString, text);
    QFETCH(QString, runs);
    TerminalEmulator emulator(2, 12);
    emulator.feed(input);
    // The kind is used as an index into "NWC", so the letters depend on narrow, wide and cluster
    // being numbered 0, 1 and 2. A new kind needs a letter here too.
    const auto describe = [](const TerminalLine& line) {
        QStringList parts;
        for (const TerminalRun& run : line.runs)
            parts << QStringLiteral("%1+%2 %3+%4 %5%6")
                         .arg(run.column)
                         .arg(run.cells)
                         .arg(run.text_start)
                         .arg(run.text_length)
                         .arg(QLatin1Char("NWC"[run.kind]))
                         .arg(run.attributes == TerminalAttributes() ? "" : "*");
        return parts.join(QLatin1Char('|'));
    };
    QCOMPARE(emulator.screen_line(0).text, text);
    QCOMPARE(describe(emulator.screen_line(0)), runs);
    // The same row pushed into the scrollback, into a line's storage that
    // held another row before.
    emulator.set_scrollback_limit(1);
    // The reset comes first because some inputs leave a background set, which would paint the rows
    // that scroll in. The input row is pushed, then overwritten as the longer text wraps at 12
    // columns and scrolls off in turn, so the one stored line now holds other contents.
    emulator.feed("\x1b[0m\r\n\r\nsomething longer\r\n");
    emulator.feed("\x1b[H\x1b[2J\x1b[0m");
    emulator.feed(input);
    // The first line break moves to the second row and the second one scrolls, which pushes just
    // the input row and replaces what was stored.
    emulator.feed("\x1b[0m\r\n\r\n");
    QCOMPARE(emulator.scrollback_size(), 1);
    QCOMPARE(emulator.scrollback(0).text, text);
    QCOMPARE(describe(emulator.scrollback(0)), runs);
}

void TerminalEmulatorTest::shorter_screen_keeps_the_lines_above_the_cursor() {
    TerminalEmulator emulator(5, 10);
    emulator.feed("1\r\n2\r\n3\r\n4");
    // Of the five rows the cursor is on the fourth. The empty row below it is given up first, then
    // "1" and "2" go to the scrollback, so the cursor stays on its line, now the second row.
    emulator.resize(2, 10);
    QCOMPARE(emulator.screen_text(), QStringLiteral("3\n4"));
    QCOMPARE(emulator.scrollback_size(), 2);
    QCOMPARE(emulator.scrollback_line(1), QStringLiteral("2"));
    QCOMPARE(emulator.cursor(), QPoint(1, 1));
    emulator.feed("5");
    QCOMPARE(emulator.line_text(1), QStringLiteral("45"));
}

void TerminalEmulatorTest::keys_data() {
    // The mode column holds bytes fed before the key, as some keys send other bytes once the
    // server has switched a mode on.
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    const int none = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    QTest::newRow("text") << QByteArray() << int(Qt::Key_A) << none << "a" << QByteArray("a");
    QTest::newRow("Chinese text") << QByteArray() << 0 << none << "中文"
                                  << QByteArray("\xe4\xb8\xad\xe6\x96\x87");
    QTest::newRow("enter") << QByteArray() << int(Qt::Key_Return) << none << "\r"
                           << QByteArray("\r");
    QTest::newRow("tab") << QByteArray() << int(Qt::Key_Tab) << none << "\t" << QByteArray("\t");
    // Qt gives a backspace as the text, but DEL, 0x7f, is what has to be sent. Passing the key's
    // text through would be wrong here.
    QTest::newRow("backspace") << QByteArray() << int(Qt::Key_Backspace) << none << "\b"
                               << QByteArray("\x7f");
    QTest::newRow("escape") << QByteArray() << int(Qt::Key_Escape) << none << "\x1b"
                            << QByteArray("\x1b");
    QTest::newRow("up") << QByteArray() << int(Qt::Key_Up) << none << "" << QByteArray("\x1b[A");
    // With this mode set the arrow is sent as ESC O A instead of ESC [ A.
    QTest::newRow("up, application cursor keys")
        << QByteArray("\x1b[?1h") << int(Qt::Key_Up) << none << "" << QByteArray("\x1bOA");
    QTest::newRow("home") << QByteArray() << int(Qt::Key_Home) << none << ""
                          << QByteArray("\x1b[H");
    QTest::newRow("page down") << QByteArray() << int(Qt::Key_PageDown) << none << ""
                               << QByteArray("\x1b[6~");
    QTest::newRow("delete") << QByteArray() << int(Qt::Key_Delete) << none << ""
                            << QByteArray("\x1b[3~");
    QTest::newRow("insert") << QByteArray() << int(Qt::Key_Insert) << none << ""
                            << QByteArray("\x1b[2~");
    QTest::newRow("F1") << QByteArray() << int(Qt::Key_F1) << none << "" << QByteArray("\x1bOP");
    QTest::newRow("F12") << QByteArray() << int(Qt::Key_F12) << none << ""
                         << QByteArray("\x1b[24~");
    QTest::newRow("ctrl+c") << QByteArray() << int(Qt::Key_C) << ctrl << "\x03"
                            << QByteArray("\x03");
    // The core would send these four as CSI u forms that shells ignore.
    QTest::newRow("ctrl+i") << QByteArray() << int(Qt::Key_I) << ctrl << "\t" << QByteArray("\t");
    QTest::newRow("ctrl+j") << QByteArray() << int(Qt::Key_J) << ctrl << "\n" << QByteArray("\n");
    QTest::newRow("ctrl+m") << QByteArray() << int(Qt::Key_M) << ctrl << "\r" << QByteArray("\r");
    QTest::newRow("ctrl+[") << QByteArray() << int(Qt::Key_BracketLeft) << ctrl << "\x1b"
                            << QByteArray("\x1b");
    // Alt is sent as an ESC before the key's own text.
    QTest::newRow("alt+x") << QByteArray() << int(Qt::Key_X) << int(Qt::AltModifier) << "x"
                           << QByteArray("\x1bx");
    QTest::newRow("shift+tab") << QByteArray() << int(Qt::Key_Backtab) << int(Qt::ShiftModifier)
                               << "" << QByteArray("\x1b[Z");
}

void TerminalEmulatorTest::keys() {
    QFETCH(QByteArray, mode);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    TerminalEmulator emulator(3, 10);
    emulator.feed(mode);
    // Drops anything the mode itself made the emulator send, so that the comparison below sees the
    // bytes of the key alone.
    emulator.take_output();
    // The return value must be true for every row of the table, plain text included.
    QVERIFY(emulator.key_press(key, Qt::KeyboardModifiers(modifiers), text));
    QCOMPARE(emulator.take_output(), bytes);
}

void TerminalEmulatorTest::paste_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    // A line feed becomes a carriage return, the byte the Enter key sends. CR LF in the next row
    // turns into one return, not two, so no empty line is entered.
    QTest::newRow("plain") << QByteArray() << "ls\npwd\n" << QByteArray("ls\rpwd\r");
    QTest::newRow("bracketed") << QByteArray("\x1b[?2004h") << "ls\r\npwd"
                               << QByteArray("\x1b[200~ls\rpwd\x1b[201~");
    // Pasted text is data: no escape or control but tab and line breaks
    // survives, so nothing in it can end the paste or run by itself.
    QTest::newRow("an end marker inside cannot end it early")
        << QByteArray("\x1b[?2004h") << "a\x1b[201~rm -rf x\n"
        << QByteArray("\x1b[200~a[201~rm -rf x\r\x1b[201~");
    // Cutting out the complete marker in the middle would join the pieces around it into a new
    // one. Dropping every ESC instead leaves just the harmless-looking text "[20[201~1~", whatever
    // the nesting.
    QTest::newRow("a marker split around another")
        << QByteArray("\x1b[?2004h") << "\x1b[20\x1b[201~1~id\n"
        << QByteArray("\x1b[200~[20[201~1~id\r\x1b[201~");
    QTest::newRow("C1 CSI form of the marker")
        << QByteArray("\x1b[?2004h") << QStringLiteral("x\u009b201~id\n")
        << QByteArray("\x1b[200~x201~id\r\x1b[201~");
    // ETX, EOT, ESC, DEL and form feed go, the tab stays. Of the arrow sequence the printable "[A"
    // is left, since characters are dropped one by one and not as whole sequences.
    QTest::newRow("controls without bracketed paste") << QByteArray()
                                                      << "a\x03\x04\tb\x1b[A\x7f\x0c"
                                                         "c"
                                                      << QByteArray("a\tb[Ac");
    QTest::newRow("a start marker inside")
        << QByteArray("\x1b[?2004h") << "\x1b[200~x" << QByteArray("\x1b[200~[200~x\x1b[201~");
}

void TerminalEmulatorTest::paste() {
    QFETCH(QByteArray, mode);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    TerminalEmulator emulator(3, 10);
    emulator.feed(mode);
    emulator.take_output();
    emulator.paste(text);
    QCOMPARE(emulator.take_output(), bytes);
}

// Input that crashed or froze the libvterm-based core, and input built to
// cost: each must leave a sane screen, fast.
void TerminalEmulatorTest::hostile_sequences_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("screen");
    QTest::newRow("17 parameters of colour")
        << QByteArray("\x1b[0;1;3;4;7;9;38;2;1;2;3;48;2;4;5;6;53mX") << "X\n\n";
    // With nothing printed yet there is nothing to repeat, so the first sequence does nothing.
    // After A, a repeat of 3 adds three more, four in all.
    QTest::newRow("repeat before any character") << QByteArray("\x1b[bA\x1b[3b") << "AAAA\n\n";
    // The count of 65535 stops at the margin: x fills the 8 columns once and neither wraps nor
    // scrolls. "ok" then replaces the first two.
    QTest::newRow("repeat bounded by the line")
        << QByteArray("x\x1b[65535b\x1b[Hok") << "okxxxxxx\n\n";
    QTest::newRow("a thousand parameters")
        << QByteArray("\x1b[") + QByteArray("1;").repeated(1000) + "31mR"
        << "R\n\n";
    // Values too large for an integer are held to the screen size and must not wrap around to a
    // small or negative number, so z lands in the last of 8 columns on the last of 3 rows.
    QTest::newRow("huge parameter values")
        << QByteArray("\x1b[99999999999999999999;99999999999999999999Hz") << "\n\n       z";
    // The string is far longer than a title needs to be. It still ends at its BEL, so the text
    // after it prints as usual.
    QTest::newRow("endless OSC is cut and ends")
        << QByteArray("\x1b]0;") + QByteArray(100000, 'a') + "\x07ok"
        << "ok\n\n";
    QTest::newRow("DCS, PM and APC strings are dropped")
        << QByteArray("\x1bPq#0;2;0;0;0\x1b\\a\x1b^pm\x1b\\b\x1b_apc\x1b\\c") << "abc\n\n";
    QTest::newRow("unknown sequences are dropped")
        << QByteArray("\x1b[?999;1z\x1b[>4;2m\x1b[=5u\x1b#9\x1b%Gok\x1b[1 }") << "ok\n\n";
    // Both bytes end whatever is open, a control sequence or a title string, and what follows is
    // plain text again.
    QTest::newRow("CAN and SUB end a sequence")
        << QByteArray("\x1b[31\x18x\x1b]0;t\x1ay") << "xy\n\n";
    // U+009B in UTF-8 acts as ESC [, so "2D" moves the cursor back two columns and c replaces a.
    QTest::newRow("C1 CSI in UTF-8") << QByteArray(
                                            "ab\xc2\x9b"
                                            "2Dc")
                                     << "cb\n\n";
    // Title and size reports, a clipboard read and a colour query with no colours set: none may
    // produce output, which the check for empty output verifies.
    QTest::newRow("window operations are not answered")
        << QByteArray("\x1b[21t\x1b[14t\x1b]52;c;?\x07\x1b]11;?\x07ok") << "ok\n\n";
}

void TerminalEmulatorTest::hostile_sequences() {
    QFETCH(QByteArray, input);
    QFETCH(QString, screen);
    for (int slice : {input.size(), 1}) {
        TerminalEmulator emulator(3, 8);
        for (int i = 0; i < input.size(); i += slice) emulator.feed(input.mid(i, slice));
        QCOMPARE(emulator.screen_text(), screen);
        // Holds for every row of the table: nothing in these inputs may make the emulator send
        // bytes to the server.
        QVERIFY(emulator.take_output().isEmpty());
    }
    TerminalEmulator emulator(3, 8);
    emulator.feed("\x1b[0;1;3;4;7;9;38;2;1;2;3;48;2;4;5;6;53mX");
    using A = TerminalAttributes;
    const TerminalAttributes looks = emulator.cell(0, 0).attributes;
    // The 53 comes after two colours of five parameters each. Overline being set shows that all 17
    // parameters were read and that the colour values were not taken for attributes.
    QCOMPARE(looks.flags,
             quint16(A::Bold | A::Italic | A::Underline | A::Inverse | A::Strike | A::Overline));
    QCOMPARE(looks.foreground, A::kRgb | 0x010203);
    QCOMPARE(looks.background, A::kRgb | 0x040506);
}

// Cells as glibc's wcwidth() counts them, which is how the server's
// programs place the cursor.
void TerminalEmulatorTest::widths_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("cells");
    QTest::newRow("Chinese") << QStringLiteral("中文") << 4;
    QTest::newRow("emoji with emoji presentation")
        << QStringLiteral("\U0001F97A\U0001FAE0\U0001F6FB") << 6;
    QTest::newRow("combining marks") << QStringLiteral("e\u0301a\u0308") << 2;
    // The selector asks for the emoji form of the heart, yet the width stays 1, because the
    // selector itself counts as zero cells and does not widen what is before it.
    QTest::newRow("variation selector") << QStringLiteral("\u2764\uFE0F") << 1;
    QTest::newRow("ambiguous width is narrow") << QStringLiteral("\u00b7\u2014") << 2;
    QTest::newRow("full-width forms") << QStringLiteral("\uFF21\uFF22") << 4;
    QTest::newRow("Hangul and kana") << QStringLiteral("\uD55C\u30AB") << 4;
    // The space takes no cell, but it stays in the text: the test also compares the row's text
    // with the whole input.
    QTest::newRow("zero width space") << QStringLiteral("a\u200Bb") << 2;
}

void TerminalEmulatorTest::widths() {
    QFETCH(QString, text);
    QFETCH(int, cells);
    TerminalEmulator emulator(2, 40);
    emulator.feed(text.toUtf8());
    QCOMPARE(emulator.cursor().x(), cells);
    // The row has to agree with the cursor. If they differed, text printed later would be drawn
    // away from where the server believes it is.
    QCOMPARE(emulator.screen_line(0).cells(), cells);
    QCOMPARE(emulator.line_text(0), text);
}

void TerminalEmulatorTest::colour_forms_data() {
    using A = TerminalAttributes;
    QTest::addColumn<QByteArray>("sgr");
    QTest::addColumn<quint32>("foreground");
    QTest::addColumn<quint32>("background");
    QTest::addColumn<int>("flags");
    QTest::newRow("256 colours, colons")
        << QByteArray("38:5:208") << (A::kIndexed | 208) << 0u << 0;
    // The empty place between the two colons is the colour space and is skipped, so 10, 20 and 30
    // are the channels, 0x0a141e. The next row has no such place and must give the same colour.
    QTest::newRow("truecolour, colons with colour space")
        << QByteArray("38:2::10:20:30") << (A::kRgb | 0x0a141e) << 0u << 0;
    QTest::newRow("truecolour, colons")
        << QByteArray("48:2:10:20:30") << 0u << (A::kRgb | 0x0a141e) << 0;
    // The bright colours follow the first eight in the palette: 91 is entry 8 + 1 and 102 is entry
    // 8 + 2.
    QTest::newRow("bright colours")
        << QByteArray("91;102") << (A::kIndexed | 9) << (A::kIndexed | 10) << 0;
    QTest::newRow("dim, conceal, blink, overline")
        << QByteArray("2;8;5;53") << 0u << 0u << int(A::Dim | A::Conceal | A::Blink | A::Overline);
    QTest::newRow("curly underline")
        << QByteArray("4:3") << 0u << 0u << int(A::Underline | A::UnderlineCurly);
    // A colon makes the 0 a part of the 4, so it means no underline. Read as a separate parameter
    // it would reset the whole look.
    QTest::newRow("underline off by 4:0") << QByteArray("4;4:0") << 0u << 0u << 0;
    QTest::newRow("double underline")
        << QByteArray("21") << 0u << 0u << int(A::Underline | A::UnderlineDouble);
    QTest::newRow("normal intensity ends bold and dim") << QByteArray("1;2;22") << 0u << 0u << 0;
    // The values after 58 have to be consumed with it. Otherwise 1, 2 and 3 would turn on bold,
    // dim and italic, and the 31 after them must still take effect.
    QTest::newRow("underline colour is read and dropped")
        << QByteArray("58:2::1:2:3;31") << (A::kIndexed | 1) << 0u << 0;
    // Index 300 is past the palette, so no colour is set. Its three parameters are still used up,
    // and the 1 after them is read as bold.
    QTest::newRow("a colour index out of range")
        << QByteArray("38;5;300;1") << 0u << 0u << int(A::Bold);
}

void TerminalEmulatorTest::colour_forms() {
    QFETCH(QByteArray, sgr);
    QFETCH(quint32, foreground);
    QFETCH(quint32, background);
    QFETCH(int, flags);
    TerminalEmulator emulator(2, 10);
    emulator.feed("\x1b[" + sgr + "mX");
    const TerminalAttributes looks = emulator.cell(0, 0).attributes;
    QCOMPARE(looks.foreground, foreground);
    QCOMPARE(looks.background, background);
    QCOMPARE(int(looks.flags), flags);
}

void TerminalEmulatorTest::rewraps_on_resize() {
    TerminalEmulator emulator(3, 10);
    emulator.feed("first\r\n0123456789abcdefghij\xe4\xb8\xad!\r\n$ ");
    // At 10 columns the input takes five rows: "first", the long line in three pieces, and the
    // prompt. Two of them are above the 3-row screen, the second being the first piece of the long
    // line.
    QCOMPARE(emulator.scrollback_size(), 2);
    QVERIFY(emulator.scrollback(1).wrapped);
    // Narrower: the long line wraps again, the scrollback included.
    emulator.resize(3, 6);
    QStringList all;
    for (int i = 0; i < emulator.scrollback_size(); ++i) all << emulator.scrollback_line(i);
    for (int r = 0; r < emulator.rows(); ++r) all << emulator.line_text(r);
    QCOMPARE(all, QStringList({"first", "012345", "6789ab", "cdefgh", "ij\u4e2d!", "$"}));
    // The prompt's closing blank is missing from the row's text but counts for the cursor, which
    // has to stay at column 2 and not move up against the dollar sign.
    QCOMPARE(emulator.cursor(), QPoint(2, 2));
    // Wider again: the text the narrow screen wrapped comes back on one row.
    emulator.resize(3, 30);
    // The long line is 23 cells and fits on one row of 30. With three rows in all, everything
    // comes back from the scrollback to the screen.
    QCOMPARE(emulator.screen_text(), QStringLiteral("first\n0123456789abcdefghij\u4e2d!\n$"));
    QCOMPARE(emulator.scrollback_size(), 0);
    QCOMPARE(emulator.cursor(), QPoint(2, 2));
    emulator.feed("ls");
    QCOMPARE(emulator.line_text(2), QStringLiteral("$ ls"));
}

// Lines printed at one width and rewrapped to another look as they would
// had they been printed at that width, in the scrollback (cut into rows when
// looked at) and on the screen alike, through several width changes.
void TerminalEmulatorTest::rewrap_matches_printing_at_the_width_data() {
    // The first width is the one the text is printed at, the others are resizes in turn, and the
    // last is the width of the emulator it is compared with.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QList<int>>("widths");
    QTest::addColumn<QList<int>>("heights");
    const QList<QString> kinds = {"ascii", "wide", "colours", "marks", "emoji"};
    for (const QString& kind : kinds) {
        QTest::addRow("%s narrower", qPrintable(kind))
            << kind << QList<int>{80, 33} << QList<int>{};
        QTest::addRow("%s wider", qPrintable(kind)) << kind << QList<int>{33, 80} << QList<int>{};
        // The drag goes down to 2 columns, the least that holds a wide character, and back up past
        // the first width, so rows are cut small and joined again many times.
        QTest::addRow("%s drag", qPrintable(kind))
            << kind << QList<int>{80, 79, 61, 40, 17, 3, 2, 9, 45, 120, 57} << QList<int>{};
        // Taller screens take rows back from the scrollback, cut at the width.
        QTest::addRow("%s drag with heights", qPrintable(kind))
            << kind << QList<int>{80, 79, 61, 40, 17, 3, 2, 9, 45, 120, 57}
            << QList<int>{10, 4, 25, 3, 30, 2, 40, 12, 1, 33, 17};
    }
}

void TerminalEmulatorTest::rewrap_matches_printing_at_the_width() {
    QFETCH(QString, kind);
    QFETCH(QList<int>, widths);
    QFETCH(QList<int>, heights);
    // Rows without heights keep 10 rows throughout, so that only the width changes.
    if (heights.isEmpty())
        for (int i = 0; i < widths.size(); ++i) heights << 10;
    // Seeded: the same lines every run.
    QRandomGenerator random(4242);
    QByteArray text;
    for (int line = 0; line < 400; ++line) {
        // The upper bound is not included, so a line has 0 to 259 pieces. Empty ones occur as well
        // as lines that wrap several times even at the widest setting.
        const int length = random.bounded(0, 260);
        for (int i = 0; i < length; ++i) {
            // One number is drawn for every piece whatever the kind. "ascii" has no branch of its
            // own and takes the last one, a plain letter from a to j.
            const int pick = random.bounded(0, 10);
            if (kind == "wide" && pick < 5)
                text += "\xe4\xb8\xad";
            else if (kind == "colours")
                text += "\x1b[3" + QByteArray::number(pick % 8) + "m" + char('a' + pick);
            else if (kind == "marks" && pick == 0)
                text += "e\xcc\x81";
            else if (kind == "emoji" && pick < 2)
                text += "\xf0\x9f\xa5\xba";
            else
                text += char('a' + pick);
        }
        // The reset keeps the last colour of one line out of the next, and the full stop gives
        // even a line of length 0 something to print.
        text += "\x1b[0m.\r\n";
    }
    // Scrollback rows are described with their runs as well as their text, so columns and kinds
    // are compared there too; rows on the screen are compared by text.
    const auto rows_of = [](const TerminalEmulator& emulator) {
        QStringList rows;
        for (int i = 0; i < emulator.scrollback_size(); ++i) {
            const TerminalLine line = emulator.scrollback(i);
            QString runs;
            for (const TerminalRun& run : line.runs)
                runs += QStringLiteral("|%1+%2 %3").arg(run.column).arg(run.cells).arg(run.kind);
            rows << line.text + runs;
        }
        for (int r = 0; r < emulator.rows(); ++r) rows << emulator.line_text(r);
        return rows;
    };
    TerminalEmulator resized(heights.first(), widths.first(), 100000);
    resized.feed(text);
    for (int i = 1; i < widths.size(); ++i) resized.resize(heights.at(i), widths.at(i));
    TerminalEmulator printed(heights.last(), widths.last(), 100000);
    printed.feed(text);
    const QStringList got = rows_of(resized);
    const QStringList want = rows_of(printed);
    // Checked before the loop, which indexes both lists by the length of the first.
    QCOMPARE(got.size(), want.size());
    for (int i = 0; i < got.size(); ++i)
        QVERIFY2(got.at(i) == want.at(i),
                 qPrintable(QStringLiteral("row %1:\n%2\n%3").arg(i).arg(got.at(i), want.at(i))));
    QCOMPARE(resized.cursor(), printed.cursor());
    // The rows are numbered as before: the first kept one is the first pushed.
    QCOMPARE(qint64(resized.lines_pushed()) - resized.scrollback_size(), qint64(0));
}

// No content makes the scrollback cost more than its byte budget: a colour
// on every cell costs a run per cell, and the oldest lines make way.
void TerminalEmulatorTest::scrollback_byte_budget() {
    // The line limit is far above the 3000 lines fed, so the byte budget alone decides what is
    // dropped.
    TerminalEmulator emulator(5, 100, 100000);
    const qint64 budget = 2 * 1024 * 1024;
    emulator.set_scrollback_byte_limit(budget);
    for (int line = 0; line < 3000; ++line) {
        QByteArray row = "L" + QByteArray::number(line) + " ";
        // Neighbouring cells differ in colour, so no two can share a run. A row has at most 96
        // cells and does not wrap at 100, so one line fed is one row stored.
        for (int i = 0; i < 90; ++i) row += "\x1b[3" + QByteArray::number(i % 8) + "mx";
        emulator.feed(row + "\x1b[0m\r\n");
    }
    QVERIFY2(emulator.scrollback_bytes() <= budget,
             qPrintable(QString::number(emulator.scrollback_bytes())));
    // The lower bound matters as well: emptying the scrollback would keep to the budget but lose
    // the history.
    QVERIFY(emulator.scrollback_size() > 100);
    QVERIFY(emulator.scrollback_size() < 3000);
    // The newest lines stay, in order, and the oldest kept is numbered as the
    // view counts it.
    const int kept = emulator.scrollback_size();
    // The last four lines, L2996 to L2999, and the empty one after them are on the 5-row screen,
    // so L2995 is the newest that scrolled off.
    QVERIFY(emulator.scrollback_line(kept - 1).startsWith(QStringLiteral("L2995 ")));
    // Lines are labelled from 0 in the order they are pushed, so the number worked out here must
    // be the label of the oldest kept line. Dropped lines still count as pushed.
    const qint64 first = qint64(emulator.lines_pushed()) - kept;
    QVERIFY(emulator.scrollback_line(0).startsWith(QStringLiteral("L%1 ").arg(first)));
    // A width change keeps to it as well.
    emulator.resize(5, 37);
    QVERIFY(emulator.scrollback_bytes() <= budget);
    // At 37 columns a line is cut in three and its label is in the first piece. The screen takes
    // the empty row, the three pieces of L2999 and the last of L2998, so the newest stored row is
    // a middle piece, all x.
    QVERIFY(
        emulator.scrollback_line(emulator.scrollback_size() - 1).startsWith(QStringLiteral("x")));
}

void TerminalEmulatorTest::alternate_screen_is_not_rewrapped() {
    TerminalEmulator emulator(3, 10);
    emulator.feed("0123456789ab\x1b[?1049h\x1b[Hvim 123456");
    emulator.resize(3, 5);
    // The row is cut at the new width and the rest is not carried to the next row, as a
    // full-screen program redraws itself after a resize.
    QCOMPARE(emulator.line_text(0), QStringLiteral("vim 1"));
    emulator.feed("\x1b[?1049l");
    // The main screen was rewrapped while it was hidden: its 12 characters become rows of 5, 5 and
    // 2, and the cursor follows the end of the text to (2, 2).
    QCOMPARE(emulator.screen_text(), QStringLiteral("01234\n56789\nab"));
    QCOMPARE(emulator.cursor(), QPoint(2, 2));
}

// Found by fuzzing: behind the alternate screen (47 keeps no cursor) the
// text kept below the main screen's cursor outgrew a much shorter screen.
void TerminalEmulatorTest::shorter_screen_behind_the_alternate_one() {
    TerminalEmulator emulator(30, 10);
    // 29 numbered lines and "last" fill the 30 rows exactly, so nothing has scrolled before the
    // resize.
    for (int i = 1; i < 30; ++i) emulator.feed(QByteArray::number(i) + "\r\n");
    emulator.feed("last\x1b[?47h");
    emulator.resize(3, 8);
    emulator.feed("\x1b[?47l");
    QCOMPARE(emulator.screen_text(), QStringLiteral("28\n29\nlast"));
    // Only the range is checked, not an exact row: the cursor has to lie on the 3-row screen, or
    // the next byte printed would be written outside it.
    QVERIFY(emulator.cursor().y() >= 0 && emulator.cursor().y() < 3);
}

void TerminalEmulatorTest::clear_scrollback() {
    TerminalEmulator emulator(2, 10);
    emulator.feed("1\r\n2\r\n3\r\n4");
    QCOMPARE(emulator.scrollback_size(), 2);
    // What `clear` sends.
    emulator.feed("\x1b[H\x1b[2J\x1b[3J");
    QCOMPARE(emulator.scrollback_size(), 0);
    QCOMPARE(emulator.screen_text(), QStringLiteral("\n"));
}

void TerminalEmulatorTest::scrollback_limit_changes() {
    TerminalEmulator emulator(2, 10, 5);
    for (int i = 1; i <= 9; ++i) emulator.feed(QByteArray::number(i) + "\r\n");
    QCOMPARE(emulator.scrollback_size(), 5);
    // Smaller: the oldest go; the newest stay in order.
    emulator.set_scrollback_limit(3);
    QCOMPARE(emulator.scrollback_size(), 3);
    QCOMPARE(emulator.scrollback_line(0), QStringLiteral("6"));
    QCOMPARE(emulator.scrollback_line(2), QStringLiteral("8"));
    // Larger: room for more.
    emulator.set_scrollback_limit(10);
    emulator.feed("a\r\nb\r\nc\r\n");
    // A larger limit does not bring dropped lines back. The three that stayed are joined by 9, a
    // and b as they scroll off, which makes 6, with b the newest.
    QCOMPARE(emulator.scrollback_size(), 6);
    QCOMPARE(emulator.scrollback_line(5), QStringLiteral("b"));
    emulator.clear_scrollback();
    QCOMPARE(emulator.scrollback_size(), 0);
}

void TerminalEmulatorTest::links_mark_their_cells() {
    TerminalEmulator emulator(3, 40);
    // A reset of the look inside a link keeps the link; an empty address ends
    // it; the same address twice is one link; erased cells carry none.
    emulator.feed(
        "\x1b]8;id=1;https://a.example/x\x1b\\a\x1b[1mb\x1b[0mc\x1b]8;;\x1b\\d "
        "\x1b]8;;https://a.example/x\x07"
        "e\x1b]8;;\x07\r\n"
        "\x1b]8;;bad address\x07"
        "f\x1b]8;;\x07\x1b[K");
    // A cell holds a number for its link and not the address; link_uri turns the number back into
    // the address, or into an empty string for none.
    const auto link = [&emulator](int row, int col) {
        return emulator.link_uri(emulator.cell(row, col).attributes.link);
    };
    const QString address = QStringLiteral("https://a.example/x");
    QCOMPARE(link(0, 0), address);
    QCOMPARE(link(0, 1), address);
    QCOMPARE(link(0, 2), address);
    QCOMPARE(link(0, 3), QString());
    // The second link was sent without the id of the first, yet the cells at columns 5 and 0 hold
    // the same number, because the address is the same.
    QCOMPARE(emulator.cell(0, 5).attributes.link, emulator.cell(0, 0).attributes.link);
    // An address with a blank in it is no link; its text stays.
    QCOMPARE(link(1, 0), QString());
    QCOMPARE(emulator.line_text(1), QStringLiteral("f"));
    QCOMPARE(link(1, 5), QString());
    // The runs break where a link starts and ends.
    const TerminalLine line = emulator.screen_line(0);
    // The look changes inside the link, and the link ends and starts again after "d ", so a run
    // has to break for either reason.
    QVERIFY(line.runs.size() >= 4);
    QCOMPARE(line.runs.at(0).attributes.link, emulator.cell(0, 0).attributes.link);
    // Number 0 means no link, and a number never handed out gives an empty string as well, so
    // callers need not check the range first.
    QCOMPARE(emulator.link_uri(0), QString());
    QCOMPARE(emulator.link_uri(999), QString());
}

void TerminalEmulatorTest::bell_is_reported() {
    TerminalEmulator emulator(2, 10);
    QVERIFY(!emulator.take_bell());
    emulator.feed("a\ab");
    QVERIFY(emulator.take_bell());
    // Asking clears the flag, so one bell is reported once.
    QVERIFY(!emulator.take_bell());
    // A BEL ending a title is no bell.
    emulator.feed("\x1b]0;title\x07");
    QVERIFY(!emulator.take_bell());
}

namespace {
// Stands in for a real mask: it replaces each web address that contains the word "secret" with
// three asterisks and leaves other text as it is.
class SecretMask : public TerminalTextMask {
public:
    // A plain search over the raw bytes, far cheaper than the regular expression below.
    bool may_mask(const QByteArray& bytes) const override { return bytes.contains("secret"); }
    // Works on a copy. The match runs up to the next blank on both sides of the word, so the whole
    // address goes and not just the word in it.
    QString mask(const QString& text) const override {
        QString masked = text;
        masked.replace(QRegularExpression(QStringLiteral("https?://\\S*secret\\S*")),
                       QStringLiteral("***"));
        return masked;
    }
};
}  // namespace

void TerminalEmulatorTest::masks_printed_text_only() {
    TerminalEmulator emulator(3, 40);
    emulator.set_text_mask(std::make_shared<SecretMask>());
    // Colours around the address stay; the address goes.
    emulator.feed("\x1b[1mgo http://a.secret.example/x\x1b[0m done\r\n");
    QCOMPARE(emulator.line_text(0), QStringLiteral("go *** done"));
    // The mask shortens the text, so the looks have to follow the new columns: the asterisks at 3
    // to 5 keep the bold of the address, and "done" starts at column 7 in the default look.
    QCOMPARE(emulator.cell(0, 3).attributes.flags, quint16(TerminalAttributes::Bold));
    QCOMPARE(emulator.cell(0, 7).attributes, TerminalAttributes());
    // An address split across two reads.
    emulator.feed("see https://sec");
    // The first read ends in the middle of an address that does not yet contain the word. Printed
    // at once it could not be taken back, so the text is held until more arrives.
    QVERIFY(emulator.holds_text());
    emulator.feed("ret.example/y ok");
    QCOMPARE(emulator.line_text(1), QStringLiteral("see *** ok"));
    // What is held shows when nothing more comes.
    emulator.feed("\r\nhttp://plain.example/z");
    QCOMPARE(emulator.line_text(2), QString());
    emulator.show_held_text();
    QCOMPARE(emulator.line_text(2), QStringLiteral("http://plain.example/z"));
    // Never inside an escape sequence: the mask never sees an OSC title.
    emulator.feed("\x1b]0;http://secret/\x07");
    // The title comes through unchanged although the pattern would match it, which shows that the
    // mask is applied to printed text alone.
    QCOMPARE(emulator.title(), QStringLiteral("http://secret/"));
}

// Supplies main() and runs the slots. The class is declared in a .cpp file with Q_OBJECT, so the
// moc include after this is needed for the slots to be found.
QTEST_MAIN(TerminalEmulatorTest)
#include "test_terminal_emulator.moc"

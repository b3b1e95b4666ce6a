/*
 * Drives live TerminalView widgets with synthetic key, mouse, wheel and input method events, and
 * checks what comes out: bytes on the send signal, selected text, the clipboard, dialogs, links
 * and reported sizes. Tests mostly build a fresh view in the Shown helper, feed it bytes as a
 * server would send them, act on it, then read the result back. A slot whose name ends in _data
 * fills a table, and Qt Test runs the slot of the same name without that ending once per row.
 * Dialogs are answered in advance: an answer or file name has to be set before the action that
 * asks for it, and the list of shown dialogs is shared by the whole process.
 */
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "common/dialogs.h"
#include "support/shown_text.h"
#include "support/wait_until.h"
#include "terminal/find_bar.h"
#include "terminal/terminal_view.h"

// The terminal view offscreen: what keys, pastes and the mouse send, selection
// and copy, find, save, the scrollback and what a screen reader reads.
class TerminalViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void keys_reach_the_shell_data();
    void keys_reach_the_shell();
    void paste_data();
    void paste();
    void pasted_controls_stay_text_data();
    void pasted_controls_stay_text();
    void replies_to_queries_are_sent();
    void size_follows_the_widget();
    void resize_leaves_the_backlog_to_the_slices();
    void parsed_output_is_reported();
    void mouse_selection_leaves_the_clipboard();
    void selection_data();
    void selection();
    void selection_goes_when_its_cells_change();
    void drag_past_the_edge_scrolls();
    void paste_asks_data();
    void paste_asks();
    void links_data();
    void links();
    void links_show_what_opens_data();
    void links_show_what_opens();
    void notice_ends_what_the_server_left_open_data();
    void notice_ends_what_the_server_left_open();
    void zoom_changes_the_reported_size();
    void input_method_composes_at_the_cursor();
    void scrollback_limit_and_clear();
    void bell_flashes_at_most_once_a_second();
    void scrollback_scrolls_and_follows();
    void wheel_goes_to_an_application_that_asked();
    void find_over_the_scrollback();
    void find_bar_keys_never_reach_the_shell_data();
    void find_bar_keys_never_reach_the_shell();
    void keys_left_by_a_child_never_reach_the_shell();
    void find_highlight_goes_data();
    void find_highlight_goes();
    void wrapped_lines_are_one_line();
    void save_writes_text_without_escapes();
    void accessible_text_is_the_visible_screen();
};

namespace {

// A shown view of a known size, its output parsed.
struct Shown {
    // Declared before the spy, whose initialiser takes this view's address. Members are destroyed
    // in reverse order, so the spy goes first.
    TerminalView view;
    QSignalSpy sent{&view, &TerminalView::send_signal};

    Shown() {
        // This is the outer size of the widget, so the number of columns still depends on the
        // font. Tests that need exactly 80 columns resize the view again.
        view.resize(640, 400);
        view.show();
        QVERIFY2(QTest::qWaitForWindowExposed(&view), "the view was not shown");
        // Keys and the focus checks of the find bar tests start from the view, so it has to hold
        // the focus before a test begins.
        view.setFocus();
    }
    // Parses at once, so a test can check the screen on the next line without running the event
    // loop. Each call is decoded as UTF-8 on its own: a character split over two calls would not
    // come out whole.
    void feed(const QByteArray& bytes) {
        view.feed(QString::fromUtf8(bytes));
        view.flush();
    }
    // Joins what every emission carried, so a test depends on the bytes and not on how many
    // signals delivered them. It also empties the spy: the next call returns only what was sent
    // since, and an empty array if nothing was.
    QByteArray take_sent() {
        QByteArray all;
        for (const QList<QVariant>& args : sent) all += args.at(0).toByteArray();
        sent.clear();
        return all;
    }
    // The middle of a cell.
    QPoint at(int col, int row) const {
        // In viewport coordinates, with row 0 the top row on show and not the first line of the
        // scrollback. With cells of 8 by 16 pixels, at(2, 1) is (20, 24).
        const QSize cell = view.cell_size();
        return QPoint(col * cell.width() + cell.width() / 2, row * cell.height() + cell.height() / 2);
    }
    void mouse(QEvent::Type type, const QPoint& point, Qt::MouseButton button,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Qt reports the buttons held after the event: none after a release of the only button,
        // and the button itself during a press or a move.
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
        // A move is caused by no button, so its own button is NoButton and the dragging one
        // appears only among those held. That is how a receiver tells a drag from a press.
        QMouseEvent event(type, point, type == QEvent::MouseMove ? Qt::NoButton : button, held,
                          modifiers);
        // Sent to the viewport, the child widget that covers the cells, and handled before the
        // call returns, so the effect can be checked straight away.
        QApplication::sendEvent(view.viewport(), &event);
    }
    // One single move jumps to the end point. The selection therefore has to come from the press
    // and the latest position, with no help from points in between.
    void drag(const QPoint& from, const QPoint& to, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, modifiers);
        mouse(QEvent::MouseMove, to, Qt::LeftButton, modifiers);
        mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, modifiers);
    }
    void click(const QPoint& point, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseButtonPress, point, Qt::LeftButton, modifiers);
        mouse(QEvent::MouseButtonRelease, point, Qt::LeftButton, modifiers);
    }
    // Press, release, double click, release: as a window system delivers it.
    void double_click(const QPoint& point) {
        click(point);
        mouse(QEvent::MouseButtonDblClick, point, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, point, Qt::LeftButton);
    }
    // Qt has no event for a triple click. The view has to recognise the third press by itself, as
    // one that closely follows a double click in the same place.
    void triple_click(const QPoint& point) {
        double_click(point);
        click(point);
    }
    // Unlike mouse() with a move, no button is held here, so the view sees pointing and not
    // dragging.
    void hover(const QPoint& point, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QMouseEvent event(QEvent::MouseMove, point, Qt::NoButton, Qt::NoButton, modifiers);
        QApplication::sendEvent(view.viewport(), &event);
    }
};

}  // namespace

// Runs once, before the first test. From here on a question is recorded and answered from what the
// test set, where a real modal box would wait for a user.
void TerminalViewTest::initTestCase() {
    Dialogs::set_test_mode(true);
}

// Qt Test calls this after each test function and after each data row, also when one failed.
// Without it, dialogs recorded by one row would be counted in the next one's checks.
void TerminalViewTest::cleanup() {
    Dialogs::reset();
}

// Key and modifiers travel through the table as plain ints and are cast back to their Qt types in
// the test.
void TerminalViewTest::keys_reach_the_shell_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QByteArray>("bytes");
    // QTest makes each key's text as a keyboard layout would.
    QTest::newRow("letter") << int(Qt::Key_A) << 0 << QByteArray("a");
    // Enter is a carriage return, not a line feed. Pasted line breaks are turned into the same
    // byte.
    QTest::newRow("enter") << int(Qt::Key_Return) << 0 << QByteArray("\r");
    // Not the window's focus chain: the shell completes with it.
    QTest::newRow("tab") << int(Qt::Key_Tab) << 0 << QByteArray("\t");
    // Backspace sends DEL, 0x7f, and not the control character 0x08.
    QTest::newRow("backspace") << int(Qt::Key_Backspace) << 0 << QByteArray("\x7f");
    QTest::newRow("left") << int(Qt::Key_Left) << 0 << QByteArray("\x1b[D");
    QTest::newRow("F5") << int(Qt::Key_F5) << 0 << QByteArray("\x1b[15~");
    // Ctrl+F is the shell's here (readline: forward a character).
    QTest::newRow("ctrl+f") << int(Qt::Key_F) << int(Qt::ControlModifier) << QByteArray("\x06");
    // A control key sends the low five bits of its letter: D is 0x44, which leaves 0x04, and F is
    // 0x46, which leaves 0x06.
    QTest::newRow("ctrl+d") << int(Qt::Key_D) << int(Qt::ControlModifier) << QByteArray("\x04");
    // Alt puts an escape in front of the letter. The literal is in two pieces because a hex escape
    // takes every hex digit that follows: in one piece, the b would become part of the number.
    QTest::newRow("alt+b") << int(Qt::Key_B) << int(Qt::AltModifier)
                           << QByteArray(
                                  "\x1b"
                                  "b");
}

void TerminalViewTest::keys_reach_the_shell() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QByteArray, bytes);
    Shown shown;
    QTest::keyClick(&shown.view, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // The whole output is compared, so a key that sent its bytes twice, or something extra, would
    // fail too.
    QCOMPARE(shown.take_sent(), bytes);
}

// Both rows paste the same two lines. The line feed between them becomes a carriage return either
// way; bracketed mode only adds the markers around the text.
void TerminalViewTest::paste_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("plain") << QByteArray() << QByteArray("echo 1\recho 2");
    QTest::newRow("bracketed") << QByteArray("\x1b[?2004h")
                               << QByteArray("\x1b[200~echo 1\recho 2\x1b[201~");
}

void TerminalViewTest::paste() {
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, bytes);
    Shown shown;
    shown.feed(mode);
    QApplication::clipboard()->setText(QStringLiteral("echo 1\necho 2"));
    // Two lines outside bracketed mode raise a question, so an answer must be waiting. In
    // bracketed mode nothing is asked and none is set.
    if (mode.isEmpty()) Dialogs::set_next_answer(QMessageBox::Yes);
    QTest::keyClick(&shown.view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(shown.take_sent(), bytes);
}

// Control characters are dropped one by one and the printable rest is kept. In the first row only
// the escape goes, so the marker's remaining characters "[201~" arrive as harmless-looking text
// between the real markers.
void TerminalViewTest::pasted_controls_stay_text_data() {
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QByteArray>("bytes");
    // Bracketed paste is on: only the view's own markers may frame the text.
    QTest::newRow("end marker") << "ls\x1b[201~; id" << QByteArray("ls[201~; id");
    // Cutting out the complete inner marker would join "ESC[20" and "1~" into a new one. Dropping
    // just the escapes leaves "[20[201~1~", which can't form a marker.
    QTest::newRow("end marker left by removing one")
        << "\x1b[20\x1b[201~1~; id" << QByteArray("[20[201~1~; id");
    // U+009B is the one-character form of "ESC[", so filtering the escape character alone would
    // let this marker through.
    QTest::newRow("c1 csi end marker")
        << QString(QChar(0x9b)) + "201~; id" << QByteArray("201~; id");
    // The clipboard literal is split before the b, which would otherwise be read as a further hex
    // digit of \x03.
    QTest::newRow("interrupt and end of file") << "a\x03"
                                                  "b\x04"
                                               << QByteArray("ab");
}

void TerminalViewTest::pasted_controls_stay_text() {
    QFETCH(QString, clipboard);
    QFETCH(QByteArray, bytes);
    Shown shown;
    shown.feed("\x1b[?2004h");
    QApplication::clipboard()->setText(clipboard);
    QTest::keyClick(&shown.view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    // An exact comparison: one start marker, the filtered text, one end marker. No answer is set,
    // since bracketed paste asks nothing.
    QCOMPARE(shown.take_sent(), "\x1b[200~" + bytes + "\x1b[201~");
}

void TerminalViewTest::replies_to_queries_are_sent() {
    Shown shown;
    shown.feed("ab\x1b[6n");
    // The cursor report counts from 1. After "ab" the cursor is in the third cell of the first
    // row, hence 1;3.
    QCOMPARE(shown.take_sent(), QByteArray("\x1b[1;3R"));
    // Colour queries get the colours drawn with: the dark background (so
    // vim picks its dark colours), the text, palette entries; after a reset
    // too.
    const QByteArray queries("\x1b]11;?\x07\x1b]10;?\x1b\\\x1b]4;1;?;16;?\x07");
    // Each answer ends the way its query did, and the palette query gets a separate answer per
    // entry. A colour byte is written twice to make 16 bits: 0x28 becomes 2828.
    const QByteArray answers(
        "\x1b]11;rgb:2828/2c2c/3434\x07\x1b]10;rgb:abab/b2b2/bfbf\x1b\\"
        "\x1b]4;1;rgb:e0e0/6c6c/7575\x07\x1b]4;16;rgb:0000/0000/0000\x07");
    shown.feed(queries);
    QCOMPARE(shown.take_sent(), answers);
    // A reset must not lose the colours the view was given, or a program asking afterwards would
    // get different answers.
    shown.view.reset();
    shown.feed(queries);
    QCOMPARE(shown.take_sent(), answers);
}

void TerminalViewTest::size_follows_the_widget() {
    Shown shown;
    QSignalSpy sized(&shown.view, &TerminalView::size_changed);
    const QSize cell = shown.view.cell_size();
    const int cols = shown.view.columns();
    // Rounded down: a cell that fits only in part is not counted as a column, and the same goes
    // for rows.
    QCOMPARE(cols, shown.view.viewport()->width() / cell.width());
    QCOMPARE(shown.view.screen_rows(), shown.view.viewport()->height() / cell.height());
    // Several quick changes: one report, of the last size.
    sized.clear();
    // No events are processed between these calls, so the view can hold its report back until the
    // size has settled.
    shown.view.resize(500, 300);
    shown.view.resize(560, 330);
    shown.view.resize(600, 360);
    // The spy's wait succeeds only on a signal that arrives after it is called. This passes
    // because the report comes later, from the event loop, and not from within resize().
    QVERIFY(sized.wait(5000));
    // Time for a second report to turn up. Without this pause the count below could be checked
    // before a surplus signal had been sent.
    QTest::qWait(400);
    QCOMPARE(sized.size(), 1);
    QCOMPARE(sized.first().at(0).toInt(), shown.view.columns());
    QCOMPARE(sized.first().at(1).toInt(), shown.view.screen_rows());
    QVERIFY(shown.view.columns() < cols);
}

void TerminalViewTest::resize_leaves_the_backlog_to_the_slices() {
    // A view inside a window, so a resize reaches it at once.
    QWidget window;
    window.resize(700, 450);
    // The window is the parent and deletes the view when it goes out of scope, so the test must
    // not delete it.
    auto* view = new TerminalView(&window);
    view->resize(640, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const int cols = view->columns();
    // A flood's backlog: far more than one turn of the event loop parses.
    for (int i = 0; i < 20000; ++i) view->feed(QStringLiteral("line %1 of the flood\r\n").arg(i));
    // The view was fed without a flush, 488,890 UTF-16 units in all, so a large part still waits
    // when the resize comes.
    const qint64 waiting = view->pending_units();
    QVERIFY(waiting > 0);
    view->resize(400, 300);
    QVERIFY(view->columns() < cols);
    // Nothing parsed by the resize: the backlog goes in slices, at the new size.
    QVERIFY(view->pending_units() > waiting / 2);
    WAIT_COMPARE(view->pending_units(), qint64(0), 30000);
    // The last line is there in the end, so the resize in the middle of the backlog cut nothing
    // off its tail.
    QVERIFY(view->all_text().trimmed().endsWith(QStringLiteral("line 19999 of the flood")));
}

// The count is in UTF-16 units, escape sequences included, and not in bytes or visible characters.
// The first piece is 17 units, though 21 bytes as UTF-8; the second is 15, of which 6 are visible.
void TerminalViewTest::parsed_output_is_reported() {
    Shown shown;
    QSignalSpy consumed(&shown.view, &TerminalView::output_consumed);
    const QString first = QStringLiteral("first piece, 中文\r\n");
    const QString second = QStringLiteral("\x1b[32msecond\x1b[0m");
    shown.view.feed(first);
    shown.view.feed(second);
    QCOMPARE(shown.view.pending_units(), qint64(first.size() + second.size()));
    shown.view.flush();
    QCOMPARE(shown.view.pending_units(), qint64(0));
    // The units are summed because the view may report them in any number of signals. Here they
    // must come to 17 + 15 = 32.
    qint64 reported = 0;
    for (const QList<QVariant>& args : consumed) reported += args.at(0).toLongLong();
    QCOMPARE(reported, qint64(first.size() + second.size()));
    // What a reset drops counts as taken too.
    consumed.clear();
    shown.view.feed(first);
    // The piece was never flushed, so the reset throws it away unparsed. It must still be
    // reported, once, or a sender that counts units in flight would wait for these 17 for good.
    shown.view.reset();
    QCOMPARE(consumed.size(), 1);
    QCOMPARE(consumed.first().at(0).toLongLong(), qint64(first.size()));
}

void TerminalViewTest::mouse_selection_leaves_the_clipboard() {
    Shown shown;
    shown.feed("hello \xe4\xb8\xad\xe6\x96\x87 world\r\nsecond line");
    // What the user copied elsewhere survives any selecting.
    QApplication::clipboard()->setText(QStringLiteral("copied elsewhere"));
    // From "中" (cells 6-7) to the end of "文" (cells 8-9).
    shown.drag(shown.at(6, 0) - QPoint(shown.view.cell_size().width() / 2 - 1, 0),
               shown.at(10, 0) - QPoint(shown.view.cell_size().width() / 2 - 1, 0));
    QCOMPARE(shown.view.selected_text(), QStringLiteral("中文"));
    shown.double_click(shown.at(2, 1));
    QCOMPARE(shown.view.selected_text(), QStringLiteral("second"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("copied elsewhere"));
    // Ctrl+Shift+C, and the menu's "复制", copy to the clipboard.
    QTest::keyClick(&shown.view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("second"));
    // Ctrl+Shift+C copies and goes no further: no interrupt character reaches the shell.
    QCOMPARE(shown.take_sent(), QByteArray());
}

// Cells count from 0, and a wide character takes two. The second point is used only by the block
// and extend gestures, and as an end point its cell is not included.
void TerminalViewTest::selection_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("gesture");  // double, triple, block, extend
    QTest::addColumn<QPoint>("from");      // cells
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QString>("selected");
    // A word may hold slashes, colons, dots, tildes and an @, so that paths and addresses come
    // whole. A space, semicolon, comma or equals sign ends it, as the rows below show.
    QTest::newRow("word: a path") << QByteArray("ls -l /usr/local/bin:~/x; echo") << "double"
                                  << QPoint(12, 0) << QPoint() << "/usr/local/bin:~/x";
    QTest::newRow("word: an address and a port")
        << QByteArray("ssh root@10.0.0.1:2222, then") << "double" << QPoint(6, 0) << QPoint()
        << "root@10.0.0.1:2222";
    QTest::newRow("word: option with plus and percent")
        << QByteArray("x --opt=a+b%20c y") << "double" << QPoint(10, 0) << QPoint() << "a+b%20c";
    // Cell 3 is the right half of the second character, which fills cells 2 and 3. Either half has
    // to stand for the whole character.
    QTest::newRow("word: Chinese run") << QByteArray("\xe6\x96\x87\xe4\xbb\xb6 \xe5\x90\x8d")
                                       << "double" << QPoint(3, 0) << QPoint() << "文件";
    // The path starts in cell 71 and is 26 characters long, so 9 fall on the first row and 17 on
    // the second. The click is on the second row and must also find the part above it.
    QTest::newRow("word: across a soft wrap")
        << QByteArray(70, '.') + " /very/long/path/that/wraps" << "double" << QPoint(1, 1)
        << QPoint() << "/very/long/path/that/wraps";
    // 75 letters and 8 more characters make 83, so the third screen row holds just "end". Cell 3
    // is past that text, and the click still takes the whole joined line.
    QTest::newRow("line: wrapped rows joined")
        << QByteArray("first\r\n") + QByteArray(75, 'a') + " the end\r\nnext" << "triple"
        << QPoint(3, 2) << QPoint() << QString(75, 'a') + " the end";
    QTest::newRow("block: columns of three lines")
        << QByteArray("abcdefgh\r\nABCDEFGH\r\n12345678") << "block" << QPoint(2, 0)
        << QPoint(5, 2) << "cde\nCDE\n345";
    // The block covers cells 3 to 5. In the first row it begins in the right half of a wide
    // character, which is taken whole; in the second row the same cells are "def".
    QTest::newRow("block: wide characters at the edges")
        << QByteArray("ab\xe4\xb8\xad\xe6\x96\x87" "cd\r\nabcdefgh") << "block" << QPoint(3, 0)
        << QPoint(6, 1) << "中文\ndef";
    QTest::newRow("shift+click extends")
        << QByteArray("one two\r\nthree four") << "extend" << QPoint(4, 0) << QPoint(5, 1)
        << "two\nthree";
}

void TerminalViewTest::selection() {
    QFETCH(QByteArray, output);
    QFETCH(QString, gesture);
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    Shown shown;
    // The rows above assume 80 columns: make it so.
    const QSize cell = shown.view.cell_size();
    // The viewport is narrower than the widget by the frame and scroll bar. Taking the difference
    // from the current sizes gives a viewport of exactly 80 cells, whatever the style draws around
    // it.
    shown.view.resize(shown.view.width() - shown.view.viewport()->width() + 80 * cell.width(),
                      shown.view.height());
    WAIT_COMPARE(shown.view.columns(), 80, 5000);
    // Fed only once the width is right, as the rows about wrapped lines count on where the text
    // breaks.
    shown.feed(output);
    // Cell edges: a drag from the left edge of one cell to the left edge of
    // another covers the cells between.
    const QPoint edge(cell.width() / 2 - 1, 0);
    if (gesture == "double") {
        shown.double_click(shown.at(from.x(), from.y()));
    } else if (gesture == "triple") {
        shown.triple_click(shown.at(from.x(), from.y()));
    } else if (gesture == "block") {
        shown.drag(shown.at(from.x(), from.y()) - edge, shown.at(to.x(), to.y()) - edge,
                   Qt::AltModifier);
    } else {
        // The extend gesture first needs a selection to start from: this drag selects the single
        // cell at the first point, and the Shift+click then moves its end.
        shown.drag(shown.at(from.x(), from.y()) - edge, shown.at(from.x() + 1, from.y()) - edge);
        shown.click(shown.at(to.x(), to.y()) - edge, Qt::ShiftModifier);
    }
    // QTEST compares with the named column of the current data row.
    QTEST(shown.view.selected_text(), "selected");
}

void TerminalViewTest::selection_goes_when_its_cells_change() {
    Shown shown;
    shown.feed("keep this\r\nother\r\n");
    shown.double_click(shown.at(1, 0));
    QCOMPARE(shown.view.selected_text(), QStringLiteral("keep"));
    // Output elsewhere leaves it.
    shown.feed("more output\r\n");
    QCOMPARE(shown.view.selected_text(), QStringLiteral("keep"));
    // Scrolled up into the scrollback, it is still the same text.
    QByteArray lines;
    // A full screen of lines is enough to push the selected row off the top. With three lines
    // before it and the cursor's row after it, four lines end up in the scrollback.
    for (int i = 0; i < shown.view.screen_rows(); ++i) lines += "line\r\n";
    shown.feed(lines);
    QVERIFY(shown.view.emulator()->scrollback_size() > 0);
    QCOMPARE(shown.view.selected_text(), QStringLiteral("keep"));
    // On the screen, a row rewritten under it takes it away.
    shown.view.select_all();
    shown.double_click(shown.at(1, 1));
    QCOMPARE(shown.view.selected_text(), QStringLiteral("line"));
    // The sequence counts from 1, so row 2 is the row at index 1 that was double-clicked. The view
    // is at the bottom, where screen rows and rows on show are the same.
    shown.feed("\x1b[2;1Hxx");
    QCOMPARE(shown.view.selected_text(), QString());
}

void TerminalViewTest::drag_past_the_edge_scrolls() {
    Shown shown;
    QByteArray lines;
    for (int i = 1; i <= 300; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
    shown.feed(lines);
    QScrollBar* bar = shown.view.verticalScrollBar();
    const int bottom = bar->value();
    shown.mouse(QEvent::MouseButtonPress, shown.at(2, 3), Qt::LeftButton);
    // Above the viewport, with the button still held. No more events follow, so the scrolling has
    // to keep going by itself while the wait below runs the event loop.
    shown.mouse(QEvent::MouseMove, QPoint(10, -20), Qt::LeftButton);
    WAIT_VERIFY(bar->value() <= bottom - 5, 10000);
    shown.mouse(QEvent::MouseButtonRelease, QPoint(10, -20), Qt::LeftButton);
    const int stopped = bar->value();
    const QString selected = shown.view.selected_text();
    // The press was on row 3, three line breaks below the top, and the view has scrolled at least
    // five lines since: 3 + 5 = 8.
    QVERIFY2(selected.count(QLatin1Char('\n')) >= 8, qPrintable(selected));
    QVERIFY2(selected.contains(QStringLiteral("\nline ")), qPrintable(selected));
    // Long enough to show that the release ended the scrolling; a timer left running would move
    // the bar.
    QTest::qWait(200);
    QCOMPARE(bar->value(), stopped);
}

// An answer of 0 means none is set, for rows that must not ask.
void TerminalViewTest::paste_asks_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<bool>("confirm");  // the setting
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("asked");  // empty: no question
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("one line: no question")
        << QByteArray() << true << "uname -a" << 0 << "" << QByteArray("uname -a");
    QTest::newRow("two lines: yes") << QByteArray() << true << "echo 1\necho 2"
                                    << int(QMessageBox::Yes) << "粘贴 2 行文本？"
                                    << QByteArray("echo 1\recho 2");
    QTest::newRow("two lines: no") << QByteArray() << true << "echo 1\necho 2"
                                   << int(QMessageBox::No) << "粘贴 2 行文本？" << QByteArray();
    // One line only, but its line break would run it at once, so the break decides whether to ask
    // and not the number of lines.
    QTest::newRow("a line with its line break runs at once: asked")
        << QByteArray() << true << "rm -rf build\n" << int(QMessageBox::No) << "粘贴 1 行文本？"
        << QByteArray();
    // A carriage return and line feed together are one break: three lines are counted, and a
    // single carriage return is sent for each of the two breaks.
    QTest::newRow("windows line ends counted once")
        << QByteArray() << true << "a\r\nb\r\nc" << int(QMessageBox::Yes) << "粘贴 3 行文本？"
        << QByteArray("a\rb\rc");
    QTest::newRow("bracketed paste: no question")
        << QByteArray("\x1b[?2004h") << true << "echo 1\necho 2" << 0 << ""
        << QByteArray("\x1b[200~echo 1\recho 2\x1b[201~");
    QTest::newRow("setting off: no question")
        << QByteArray() << false << "echo 1\necho 2" << 0 << "" << QByteArray("echo 1\recho 2");
}

void TerminalViewTest::paste_asks() {
    QFETCH(QByteArray, mode);
    QFETCH(bool, confirm);
    QFETCH(QString, text);
    QFETCH(int, answer);
    QFETCH(QString, asked);
    Shown shown;
    shown.view.set_confirm_paste(confirm);
    shown.feed(mode);
    if (answer) Dialogs::set_next_answer(QMessageBox::StandardButton(answer));
    QApplication::clipboard()->setText(text);
    QTest::keyClick(&shown.view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    QTEST(shown.take_sent(), "sent");
    if (asked.isEmpty()) {
        QVERIFY(Dialogs::shown().isEmpty());
    } else {
        // Only one question per paste, whichever answer it gets. The text and both button labels
        // are compared as the user sees them.
        QCOMPARE(Dialogs::shown().size(), 1);
        QCOMPARE(Dialogs::shown().first().text, asked);
        QCOMPARE(Dialogs::shown().first().buttons, (QStringList{"粘贴", "取消"}));
    }
    // The middle button pastes too (the primary selection where there is one),
    // with the same question.
    Dialogs::reset();
    Dialogs::set_test_mode(true);
    if (answer) Dialogs::set_next_answer(QMessageBox::StandardButton(answer));
    shown.mouse(QEvent::MouseButtonPress, shown.at(1, 1), Qt::MiddleButton);
    shown.mouse(QEvent::MouseButtonRelease, shown.at(1, 1), Qt::MiddleButton);
    // The test filled the ordinary clipboard only. Where the platform keeps a separate primary
    // selection, the middle button pastes from that, and the expected bytes don't apply.
    if (!QApplication::clipboard()->supportsSelection()) QTEST(shown.take_sent(), "sent");
    QCOMPARE(Dialogs::shown().size(), asked.isEmpty() ? 0 : 1);
}

// Covers addresses found in plain text and links the server marks with OSC 8, where the visible
// text differs from the address.
void TerminalViewTest::links_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QPoint>("cell");
    QTest::addColumn<QString>("address");  // the link there, if any
    QTest::addColumn<bool>("asks");        // Ctrl+click asks first
    // The address fills cells 4 to 28. The full stop in cell 29 belongs to the sentence and must
    // be left out.
    QTest::newRow("web address in text")
        << QByteArray("see https://example.com/a?b=1. ok") << QPoint(10, 0)
        << "https://example.com/a?b=1" << false;
    QTest::newRow("ftp address") << QByteArray("ftp://files.example.org/pub/x.tar") << QPoint(0, 0)
                                 << "ftp://files.example.org/pub/x.tar" << false;
    QTest::newRow("plain text beside it is no link")
        << QByteArray("see https://example.com/a ok") << QPoint(1, 0) << "" << false;
    // The address starts in cell 76, so only "http" fits on the first row. Pointing at the second
    // row must still give all of it.
    QTest::newRow("address across a soft wrap")
        << QByteArray(75, '-') + " http://example.com/wrapped/path" << QPoint(5, 1)
        << "http://example.com/wrapped/path" << false;
    QTest::newRow("marked link (OSC 8), web")
        << QByteArray("\x1b]8;;https://example.com/doc\x1b\\the docs\x1b]8;;\x1b\\ after")
        << QPoint(2, 0) << "https://example.com/doc" << false;
    // A scheme other than a web or FTP one may open something local, so it takes a question first.
    QTest::newRow("marked link, another scheme: asks")
        << QByteArray("\x1b]8;;file:///etc/hosts\x07hosts\x1b]8;;\x07") << QPoint(1, 0)
        << "file:///etc/hosts" << true;
    // "ab" fills cells 0 and 1 and the empty OSC 8 ends the link, so cell 3 is plain text. The
    // literals are split because a, b, c and d are hex digits.
    QTest::newRow("after a marked link ends: no link")
        << QByteArray("\x1b]8;;https://example.com/\x07" "ab\x1b]8;;\x07" "cd") << QPoint(3, 0) << ""
        << false;
}

void TerminalViewTest::links() {
    QFETCH(QByteArray, output);
    QFETCH(QPoint, cell);
    QFETCH(QString, address);
    QFETCH(bool, asks);
    Shown shown;
    const QSize size = shown.view.cell_size();
    shown.view.resize(shown.view.width() - shown.view.viewport()->width() + 80 * size.width(),
                      shown.view.height());
    WAIT_COMPARE(shown.view.columns(), 80, 5000);
    shown.feed(output);
    QSignalSpy opened(&shown.view, &TerminalView::link_activated);
    const QPoint point = shown.at(cell.x(), cell.y());
    shown.hover(point);
    // For rows with no link the expected address is empty, so this also checks that nothing is
    // reported there.
    QCOMPARE(shown.view.hovered_link(), address);
    // A plain click opens nothing.
    shown.click(point);
    QCOMPARE(opened.size(), 0);
    // The first Ctrl+click is refused, which must leave nothing opened. The second one below is
    // accepted and opens the link.
    if (asks) Dialogs::set_next_answer(QMessageBox::No);
    shown.click(point, Qt::ControlModifier);
    QCOMPARE(Dialogs::shown().size(), asks ? 1 : 0);
    QCOMPARE(opened.size(), address.isEmpty() || asks ? 0 : 1);
    if (asks) {
        QVERIFY(Dialogs::shown().first().text.contains(address));
        Dialogs::set_next_answer(QMessageBox::Yes);
        shown.click(point, Qt::ControlModifier);
        QCOMPARE(opened.size(), 1);
    }
    if (!address.isEmpty()) QCOMPARE(opened.last().at(0).toString(), address);
    // Neither pointing nor clicking, with or without Ctrl, may send the shell anything.
    QCOMPARE(shown.take_sent(), QByteArray());
}

void TerminalViewTest::links_show_what_opens_data() {
    QTest::addColumn<QString>("address");  // as the server marks it (OSC 8)
    QTest::addColumn<QString>("shown");    // in the tool tip and the question; empty: no link
    QTest::addColumn<QString>("opened");   // what the browser gets
    QTest::addColumn<bool>("asks");
    const QString long_path = QString(300, QLatin1Char('a'));
    QTest::newRow("plain web address") << "https://example.com/doc?x=1"
                                       << "https://example.com/doc?x=1"
                                       << "https://example.com/doc?x=1" << false;
    // By the rules for URLs, all that stands before the @ is a user name and the host is
    // evil.example. Although the scheme is https, this asks first, and the angle brackets appear
    // percent-encoded.
    QTest::newRow("markup before a user name hides the host")
        << "https://bank.example<b><!--@evil.example/-->"
        << "https://bank.example%3Cb%3E%3C!--@evil.example/--%3E"
        << "https://bank.example%3Cb%3E%3C!--@evil.example/--%3E" << true;
    // %E2%80%AE is the UTF-8 form of U+202E. Decoded, it would reverse the text after it on
    // screen, so it is shown as a written escape while the browser gets the address unchanged.
    QTest::newRow("escaped right-to-left override is shown escaped")
        << "file:///srv/x%E2%80%AEgpj.sh"
        << "file:///srv/x\\u202egpj.sh"
        << "file:///srv/x%E2%80%AEgpj.sh" << true;
    // Shown in 200 characters: 20 of scheme and host, 79 letters, the ellipsis, 91 letters and 9
    // for the end. The browser still gets all 329.
    QTest::newRow("long address cut in the middle")
        << "https://example.com/" + long_path + "/end.html"
        << "https://example.com/" + long_path.left(79) + QChar(0x2026) + long_path.right(91) +
               "/end.html"
        << "https://example.com/" + long_path + "/end.html" << false;
    // Here the character itself is in the address, not its percent-encoded form, and the link is
    // refused altogether. The three rows after this one do the same with other invisible or
    // misleading characters.
    QTest::newRow("right-to-left override: no link")
        << QString::fromUtf8("file:///srv/x\u202egpj.sh") << ""
        << "" << false;
    QTest::newRow("left-to-right isolate: no link")
        << QString::fromUtf8("https://a.example/\u2066x") << ""
        << "" << false;
    QTest::newRow("right-to-left mark: no link")
        << QString::fromUtf8("https://a.example/\u200fx") << ""
        << "" << false;
    QTest::newRow("no-break space between attributes: no link")
        << QString::fromUtf8("https://a.example/<img\u00a0src=file:///dev/zero>") << ""
        << "" << false;
}

// The tool tip and the question show, whole and as plain text, the address
// the browser will get; an address that reads differently from what it opens
// is no link.
void TerminalViewTest::links_show_what_opens() {
    QFETCH(QString, address);
    QFETCH(QString, shown);
    QFETCH(QString, opened);
    QFETCH(bool, asks);
    Shown view;
    view.feed("\x1b]8;;" + address.toUtf8() + "\x1b\\link text\x1b]8;;\x1b\\");
    QSignalSpy opens(&view.view, &TerminalView::link_activated);
    const QPoint point = view.at(2, 0);
    view.hover(point);
    const QString tip = shown_tooltip(view.view.viewport()->toolTip());
    // A refused address leaves plain text, with no tool tip, so there is nothing to click and the
    // row ends here.
    if (shown.isEmpty()) {
        QCOMPARE(view.view.hovered_link(), QString());
        QCOMPARE(tip, QString());
        return;
    }
    QCOMPARE(tip, QStringLiteral("Ctrl+单击打开：") + shown);
    Dialogs::set_next_answer(QMessageBox::Yes);
    view.click(point, Qt::ControlModifier);
    QCOMPARE(Dialogs::shown().size(), asks ? 1 : 0);
    if (asks) QCOMPARE(Dialogs::shown().first().text, QStringLiteral("打开此链接？\n") + shown);
    QCOMPARE(opens.size(), 1);
    // Compared in encoded form, because a QUrl turned into an ordinary string may have some
    // escapes decoded, which would hide a difference.
    QCOMPARE(QString::fromUtf8(opens.first().at(0).toUrl().toEncoded()), opened);
}

// Each row leaves the parser or the screen in a state that would swallow, hide or garble ordinary
// text printed after it. An open title, for instance, would take the notice as part of the title.
void TerminalViewTest::notice_ends_what_the_server_left_open_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("unfinished title") << QByteArray("bye\r\n\x1b]2;");
    QTest::newRow("unfinished control sequence") << QByteArray("bye\r\n\x1b[1;");
    QTest::newRow("unfinished device control string") << QByteArray("bye\r\n\x1bP1$r");
    QTest::newRow("lone escape") << QByteArray("bye\r\n\x1b");
    QTest::newRow("colours and concealed text left on") << QByteArray("\x1b[31;47;7;8mbye\r\n");
    // Both character sets are switched to line drawing, and shift out selects the second. Putting
    // back only one of the two would not be enough.
    QTest::newRow("line drawing characters") << QByteArray("bye\r\n\x1b(0\x1b)0\x0e");
    QTest::newRow("insert mode, no line end") << QByteArray("\x1b[4h$ bye");
}

// The program's own lines show whole, in the default look, on a line of their
// own, whatever the server left unfinished; its next output follows them.
void TerminalViewTest::notice_ends_what_the_server_left_open() {
    QFETCH(QByteArray, output);
    Shown shown;
    // The server's text, the notice and the later output go in without a flush between them, so
    // this also checks that they keep their order.
    shown.view.feed(QString::fromUtf8(output));
    shown.view.show_notice(QStringLiteral("\n[系统] session ended\x1b[2J\n"));
    shown.view.feed(QStringLiteral("after"));
    shown.view.flush();
    const QStringList lines = shown.view.all_text().split(QLatin1Char('\n'));
    // The notice carries a sequence that would clear the screen. It must appear as the visible
    // characters \x1b[2J and not be carried out.
    const int at = lines.indexOf(QStringLiteral("[系统] session ended\\x1b[2J"));
    QVERIFY2(at > 0, qPrintable(shown.view.all_text()));
    // The server's text stays above it (the line break the notice starts
    // with may leave a blank line between).
    int before = at - 1;
    while (before > 0 && lines.at(before).isEmpty()) --before;
    QVERIFY2(lines.at(before).contains(QLatin1String("bye")), qPrintable(shown.view.all_text()));
    // value() gives an empty string past the end of the list, so a missing line fails the
    // comparison instead of reading out of range.
    QCOMPARE(lines.value(at + 1), QStringLiteral("after"));
    // The index into the split text also serves as the view's line number, because no line here is
    // long enough to wrap.
    const TerminalLine notice = shown.view.line(at);
    for (const TerminalRun& run : notice.runs) QVERIFY(run.attributes == TerminalAttributes());
}

void TerminalViewTest::zoom_changes_the_reported_size() {
    Shown shown;
    QSignalSpy sized(&shown.view, &TerminalView::size_changed);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    // Fixes the starting point for the sizes below and for the key that goes back to it.
    font.setPointSize(12);
    shown.view.set_terminal_font(font);
    QCOMPARE(shown.view.font_point_size(), 12);
    const int cols = shown.view.columns();
    const int width = shown.view.cell_size().width();
    QTest::keyClick(&shown.view, Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&shown.view, Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(shown.view.font_point_size(), 14);
    QVERIFY(shown.view.cell_size().width() > width);
    QVERIFY(shown.view.columns() < cols);
    QCOMPARE(shown.view.columns(),
             shown.view.viewport()->width() / shown.view.cell_size().width());
    // The server hears the new size once the zooming rests.
    WAIT_VERIFY(!sized.isEmpty() && sized.last().at(0).toInt() == shown.view.columns() &&
                    sized.last().at(1).toInt() == shown.view.screen_rows(),
                5000);
    // Underscore and the closing parenthesis are what Shift makes of minus and 0 on a US keyboard.
    // The first takes one step down, from 14 to 13; the second returns to the font's own 12.
    QTest::keyClick(&shown.view, Qt::Key_Underscore, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(shown.view.font_point_size(), 13);
    QTest::keyClick(&shown.view, Qt::Key_ParenRight, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(shown.view.font_point_size(), 12);
    // Ctrl+wheel.
    QWheelEvent wheel(QPointF(10, 10), shown.view.mapToGlobal(QPoint(10, 10)), QPoint(),
                      QPoint(0, 240), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(shown.view.viewport(), &wheel);
    QCOMPARE(shown.view.font_point_size(), 14);
    // Bounded.
    for (int i = 0; i < 60; ++i) shown.view.zoom_out();
    QCOMPARE(shown.view.font_point_size(), 6);
    // None of it went to the server as keys.
    QCOMPARE(shown.take_sent(), QByteArray());
}

void TerminalViewTest::input_method_composes_at_the_cursor() {
    Shown shown;
    shown.feed("$ ab");
    const QSize cell = shown.view.cell_size();
    QInputMethodEvent composing(QStringLiteral("ni hao"), {});
    QApplication::sendEvent(&shown.view, &composing);
    QCOMPARE(shown.view.preedit_text(), QStringLiteral("ni hao"));
    QCOMPARE(shown.take_sent(), QByteArray());
    // The candidate window goes where the composed text ends, by the cursor.
    const QRect rect = static_cast<QWidget&>(shown.view).inputMethodQuery(Qt::ImCursorRectangle).toRect();
    QCOMPARE(rect.left() - shown.view.viewport()->pos().x(), (4 + 6) * cell.width());
    QCOMPARE(rect.top() - shown.view.viewport()->pos().y(), 0);
    shown.view.grab();  // drawn without trouble
    // Committed text goes to the server; nothing is composed any more.
    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("你好"));
    QApplication::sendEvent(&shown.view, &committed);
    QCOMPARE(shown.take_sent(), QByteArray("\xe4\xbd\xa0\xe5\xa5\xbd"));
    QCOMPARE(shown.view.preedit_text(), QString());
}

void TerminalViewTest::scrollback_limit_and_clear() {
    Shown shown;
    shown.view.set_scrollback_lines(1000);
    QByteArray lines;
    for (int i = 1; i <= 3000; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
    shown.feed(lines);
    QCOMPARE(shown.view.emulator()->scrollback_size(), 1000);
    // A smaller limit drops the oldest lines.
    shown.view.set_scrollback_lines(0);
    shown.view.set_scrollback_lines(1000);
    QCOMPARE(shown.view.emulator()->scrollback_size(), 0);
    shown.feed(lines);
    // The test owns the menu it is given, and the scoped pointer deletes it.
    QScopedPointer<QMenu> menu(shown.view.create_context_menu());
    QAction* clear = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("清除回滚")) clear = action;
    QVERIFY(clear);
    clear->trigger();
    QCOMPARE(shown.view.emulator()->scrollback_size(), 0);
    QCOMPARE(shown.view.line_count(), shown.view.screen_rows());
    QVERIFY(shown.view.all_text().endsWith(QStringLiteral("line 3000\n")));
    // A reset keeps the limit.
    shown.view.reset();
    shown.feed(lines);
    QCOMPARE(shown.view.emulator()->scrollback_size(), 1000);
}

void TerminalViewTest::bell_flashes_at_most_once_a_second() {
    Shown shown;
    shown.feed("\a\a\a");
    shown.feed("\a");
    QCOMPARE(shown.view.bell_flashes(), 1);
    // Later bells flash again, a second apart at least.
    QElapsedTimer clock;
    clock.start();
    // The comma expression rings once more each time the wait checks it, so a bell is sure to come
    // soon after the pause is over.
    WAIT_VERIFY((shown.feed("\a"), shown.view.bell_flashes() == 2), 10000);
    // The clock starts a little after the first flash, so a full second between flashes can
    // measure slightly less here.
    QVERIFY(clock.elapsed() >= 900);
}

void TerminalViewTest::scrollback_scrolls_and_follows() {
    Shown shown;
    QByteArray lines;
    for (int i = 1; i <= 200; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
    shown.feed(lines);
    QScrollBar* bar = shown.view.verticalScrollBar();
    const int rows = shown.view.screen_rows();
    // 200 lines that end in a line break, plus the empty row the cursor moves to, make 201. What
    // doesn't fit on the screen is scrollback.
    QCOMPARE(shown.view.emulator()->scrollback_size(), 201 - rows);
    QCOMPARE(bar->value(), bar->maximum());
    // Shift+PageUp goes back a screen; new output leaves the view where it is.
    QTest::keyClick(&shown.view, Qt::Key_PageUp, Qt::ShiftModifier);
    QCOMPARE(bar->value(), bar->maximum() - rows);
    // The first line on show is compared, and not the bar's distance from its end, since the new
    // output moves the maximum further away.
    const int top = shown.view.top_line();
    shown.feed("more\r\n");
    QCOMPARE(shown.view.top_line(), top);
    QCOMPARE(shown.take_sent(), QByteArray());
    // Typing goes back to the bottom, which follows the output again.
    QTest::keyClick(&shown.view, Qt::Key_X);
    QCOMPARE(bar->value(), bar->maximum());
    shown.feed("again\r\n");
    QCOMPARE(bar->value(), bar->maximum());
    // The wheel scrolls the scrollback when nothing asked for the mouse.
    QWheelEvent wheel(QPointF(10, 10), shown.view.mapToGlobal(QPoint(10, 10)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(shown.view.viewport(), &wheel);
    QCOMPARE(bar->value(), bar->maximum() - 3);
}

void TerminalViewTest::wheel_goes_to_an_application_that_asked() {
    Shown shown;
    // An application that asked for the mouse (SGR reports) gets the wheel.
    shown.feed("\x1b[?1000h\x1b[?1006h");
    QWheelEvent up(QPointF(1, 1), shown.view.mapToGlobal(QPoint(1, 1)), QPoint(), QPoint(0, 120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(shown.view.viewport(), &up);
    // Button code 64 is the wheel turned up, and the pointer is in the first cell, counted from 1.
    // One notch makes one report, and the scrollback stays out of it.
    QCOMPARE(shown.take_sent(), QByteArray("\x1b[<64;1;1M"));
    // A full-screen program without the mouse gets arrow keys.
    shown.feed("\x1b[?1000l\x1b[?1049h");
    QApplication::sendEvent(shown.view.viewport(), &up);
    QCOMPARE(shown.take_sent(), QByteArray("\x1b[A\x1b[A\x1b[A"));
}

// A line the width wrapped is one line for copy, save and find.
void TerminalViewTest::wrapped_lines_are_one_line() {
    Shown shown;
    const int cols = shown.view.columns();
    // "needle" falls across the wrap; the row ends in spaces before it.
    QByteArray line = QByteArray(cols - 8, 'a') + "   needle tail";
    shown.feed("$ " + line + "\r\nnext\r\n");
    QVERIFY(shown.view.line(0).wrapped);
    QVERIFY(shown.view.all_text().startsWith("$ " + QString::fromLatin1(line) + "\nnext\n"));
    shown.view.select_all();
    QVERIFY(shown.view.selected_text().startsWith("$ " + QString::fromLatin1(line) + "\nnext"));
    QVERIFY(shown.view.find_match(QStringLiteral("needle"), false, false, true));
    QCOMPARE(shown.view.selected_text(), QStringLiteral("needle"));
    QCOMPARE(shown.view.highlight_matches(QStringLiteral("needle"), false, 100), 1);
}

void TerminalViewTest::find_over_the_scrollback() {
    Shown shown;
    QByteArray lines;
    for (int i = 1; i <= 300; ++i)
        lines += (i % 100 == 0 ? "Needle " : "hay ") + QByteArray::number(i) + "\r\n";
    shown.feed(lines);
    QTest::keyClick(&shown.view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    FindBar* bar = shown.view.find_bar();
    QVERIFY(bar->isVisible());
    // The count is right as soon as the text is set, so the search runs on each change and needs
    // no Return.
    bar->find_input->setText(QStringLiteral("needle"));
    QCOMPARE(bar->match_count(), 3);
    // Typing went to the first match from the view's top, the one on show;
    // the next one is in the scrollback, around the end.
    QCOMPARE(shown.view.selected_text(), QStringLiteral("Needle"));
    QCOMPARE(shown.view.top_line(), shown.view.verticalScrollBar()->maximum());
    QVERIFY(bar->find_next());
    QVERIFY(shown.view.top_line() < shown.view.verticalScrollBar()->maximum());
    QVERIFY(shown.view.visible_text().contains(QStringLiteral("Needle 100")));
    // Changing the box searches again by itself, and the lower case text no longer matches
    // "Needle".
    bar->case_checkbox->setChecked(true);
    QCOMPARE(bar->match_count(), 0);
    QVERIFY(bar->status_label->isVisible());
    QCOMPARE(bar->status_label->text(), QStringLiteral("无匹配"));
    QVERIFY(!bar->find_next());
    // With case respected, only "Needle 300" contains this text.
    bar->find_input->setText(QStringLiteral("Needle 3"));
    QCOMPARE(bar->match_count(), 1);
    QTest::keyClick(bar->find_input, Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    // Nothing of the search went to the shell.
    QCOMPARE(shown.take_sent(), QByteArray());
}

// The text holds "tab", "Tab" and "taB" from top to bottom, and their different capitals tell
// which match is selected. Going back from the first one comes round to the last.
void TerminalViewTest::find_bar_keys_never_reach_the_shell_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("selected");  // the match selected afterwards
    QTest::addColumn<bool>("open");         // the bar afterwards
    // Typing "TAB" went to "tab", the first match from the top.
    QTest::newRow("Return: next") << int(Qt::Key_Return) << 0 << "Tab" << true;
    QTest::newRow("Enter: next") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "Tab" << true;
    QTest::newRow("Shift+Return: previous")
        << int(Qt::Key_Return) << int(Qt::ShiftModifier) << "taB" << true;
    QTest::newRow("Escape: closed") << int(Qt::Key_Escape) << 0 << "" << false;
    QTest::newRow("Tab: to the bar's next field") << int(Qt::Key_Tab) << 0 << "tab" << true;
    QTest::newRow("Ctrl+D") << int(Qt::Key_D) << int(Qt::ControlModifier) << "tab" << true;
    QTest::newRow("Up") << int(Qt::Key_Up) << 0 << "tab" << true;
    QTest::newRow("F5") << int(Qt::Key_F5) << 0 << "tab" << true;
}

void TerminalViewTest::find_bar_keys_never_reach_the_shell() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, selected);
    QFETCH(bool, open);
    Shown shown;
    // Qt names a focus widget only within the active window, so the checks below need more than a
    // window that is shown.
    QVERIFY(QTest::qWaitForWindowActive(&shown.view));
    // A command typed at the prompt, not yet run.
    shown.feed("1 tab\r\n2 Tab\r\n3 taB\r\n$ echo DANGER-RAN > ~/ran.txt");
    QTest::keyClick(&shown.view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    FindBar* bar = shown.view.find_bar();
    QVERIFY(bar->isVisible());
    QCOMPARE(QApplication::focusWidget(), bar->find_input);
    QTest::keyClicks(bar->find_input, QStringLiteral("TAB"));
    QCOMPARE(bar->match_count(), 3);
    QCOMPARE(shown.view.selected_text(), QStringLiteral("tab"));

    // Sent to whichever widget has the focus, as a real key press would be.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(shown.take_sent(), QByteArray());
    QCOMPARE(shown.view.selected_text(), selected);
    QCOMPARE(bar->isVisible(), open);
    if (open) {
        // Tab moves the focus from the text field to another field; the rule is only that it stays
        // within the bar.
        QVERIFY(bar->isAncestorOf(QApplication::focusWidget()));
        QCOMPARE(bar->find_input->text(), QStringLiteral("TAB"));
    } else {
        // The view has the focus again, and what is typed goes to the shell.
        QCOMPARE(QApplication::focusWidget(), &shown.view);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(shown.take_sent(), QByteArray("\r"));
    }
}

void TerminalViewTest::keys_left_by_a_child_never_reach_the_shell() {
    // Any widget inside the view (an input method's or a dialog's field)
    // leaves Return and keys it does not use to its parent, the view.
    Shown shown;
    QVERIFY(QTest::qWaitForWindowActive(&shown.view));
    auto* field = new QLineEdit(&shown.view);
    field->show();
    field->setFocus();
    QCOMPARE(QApplication::focusWidget(), field);
    QTest::keyClicks(field, QStringLiteral("ls"));
    // Qt hands a key event that a widget leaves unused on to its parent. The view must therefore
    // tell such keys from the ones typed into itself.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Tab, Qt::Key_F1, Qt::Key_Up})
        QTest::keyClick(field, key);
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("你好"));
    QApplication::sendEvent(field, &committed);
    QCOMPARE(shown.take_sent(), QByteArray());
    // The typed and composed text reached the field, so the view kept its child's input from the
    // shell without taking it away from the child.
    QCOMPARE(field->text(), QStringLiteral("ls你好"));
}

// The first column is a small script: the two names in angle brackets stand for keys, and any
// other character is typed as it is.
void TerminalViewTest::find_highlight_goes_data() {
    QTest::addColumn<QString>("then");  // what follows finding "T"
    QTest::addColumn<QString>("selected");
    QTest::newRow("nothing matches") << "A"
                                     << "";
    QTest::newRow("the text changes to another match") << "<backspace>o"
                                                       << "o";
    QTest::newRow("the text emptied") << "<backspace>"
                                      << "";
    QTest::newRow("the bar closes") << "<escape>"
                                    << "";
    QTest::newRow("nothing matches, the bar closes") << "A<escape>"
                                                     << "";
}

void TerminalViewTest::find_highlight_goes() {
    QFETCH(QString, then);
    QFETCH(QString, selected);
    Shown shown;
    QVERIFY(QTest::qWaitForWindowActive(&shown.view));
    shown.feed("$ Tea or coffee\r\n$ ");
    QTest::keyClick(&shown.view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    FindBar* bar = shown.view.find_bar();
    QTest::keyClicks(bar->find_input, QStringLiteral("T"));
    QCOMPARE(shown.view.selected_text(), QStringLiteral("T"));
    for (QString rest = then; !rest.isEmpty();) {
        if (rest.startsWith(QLatin1String("<backspace>"))) {
            QTest::keyClick(bar->find_input, Qt::Key_Backspace);
            // The length of "<backspace>"; the 8 below is that of "<escape>". Each pass removes
            // what it has just played, so the loop ends when the script is used up.
            rest.remove(0, 11);
        } else if (rest.startsWith(QLatin1String("<escape>"))) {
            QTest::keyClick(bar->find_input, Qt::Key_Escape);
            rest.remove(0, 8);
        } else {
            QTest::keyClicks(bar->find_input, rest.left(1));
            rest.remove(0, 1);
        }
    }
    QCOMPARE(shown.view.selected_text(), selected);
    QCOMPARE(shown.take_sent(), QByteArray());
    // The row that still has a match ends here, since a Shift+click would rightly extend that
    // selection.
    if (!selected.isEmpty()) return;
    // Nothing is left to extend: a Shift+click past it selects nothing, on a
    // screen cleared since and painted afresh.
    QTest::keyClick(bar->find_input, Qt::Key_Escape);
    shown.feed("\x1b[H\x1b[2J$ ");
    shown.view.grab();
    shown.click(shown.at(8, 0), Qt::ShiftModifier);
    QCOMPARE(shown.view.selected_text(), QString());
}

void TerminalViewTest::save_writes_text_without_escapes() {
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    Shown shown;
    QByteArray lines;
    for (int i = 1; i <= 100; ++i)
        lines += "\x1b[1;32mline\x1b[0m " + QByteArray::number(i) + "\r\n";
    lines += "\xe4\xb8\xad\xe6\x96\x87 \x1b[7mlast\x1b[0m";
    shown.feed(lines);
    Dialogs::set_next_file_name(path);
    QScopedPointer<QMenu> menu(shown.view.create_context_menu());
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text();
    // The separator has an empty text and counts as an entry, which puts saving at index 4.
    // Checking the whole list first ensures that the index below triggers the right action.
    QCOMPARE(texts, QStringList({"复制", "粘贴", "", "查找...", "保存输出...", "清除回滚"}));
    menu->actions().at(4)->trigger();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(file.readAll());
    QVERIFY(saved.startsWith(QStringLiteral("line 1\nline 2\n")));
    // The last line on the screen has no line break after it; the saved file gets one all the
    // same.
    QVERIFY(saved.endsWith(QStringLiteral("line 100\n中文 last\n")));
    QVERIFY(!saved.contains(QLatin1Char('\x1b')));
    // Terminal output can hold private text, so the file must not be readable by the group or by
    // others.
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
}

void TerminalViewTest::accessible_text_is_the_visible_screen() {
    Shown shown;
    shown.feed("first\r\n\xe4\xb8\xad\xe6\x96\x87 <b>x</b>");
    // Qt keeps and frees this interface itself, so the test does not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&shown.view);
    QVERIFY(accessible);
    QVERIFY(accessible->state().readOnly);
    QAccessibleTextInterface* text = accessible->textInterface();
    QVERIFY(text);
    const QString all = text->text(0, text->characterCount());
    QVERIFY(all.startsWith(QStringLiteral("first\n中文 <b>x</b>")));
    // The cursor after "</b>" on the second line.
    QCOMPARE(text->cursorPosition(), QStringLiteral("first\n中文 <b>x</b>").size());
}

// Supplies main(), with an application object, and runs the slots above. The include after it is
// needed because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TerminalViewTest)
#include "test_terminal_view.moc"

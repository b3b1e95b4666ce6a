#include <QtTest>

#include "terminal/terminal_emulator.h"

// The emulation core behind its adapter: bytes in, screen text, cursor,
// scrollback and replies out.
class TerminalEmulatorTest : public QObject {
    Q_OBJECT

private slots:
    void screen_text_data();
    void screen_text();
    void scrollback_keeps_the_newest_lines();
    void alternate_screen_leaves_no_scrollback();
    void answers_queries_and_keeps_the_title();
    void resize_follows();
};

void TerminalEmulatorTest::screen_text_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QPoint>("cursor");
    QTest::newRow("lines") << QByteArray("hello\r\nworld") << "hello\nworld\n\n" << QPoint(5, 1);
    QTest::newRow("colours leave text alone")
        << QByteArray("\x1b[1;32mgreen\x1b[0m \x1b[38;5;208mo\x1b[38;2;1;2;3mk\x1b[0m")
        << "green ok\n\n\n"
        << QPoint(8, 0);
    QTest::newRow("cursor addressing") << QByteArray("\x1b[2;3HX\x1b[1;1HY") << "Y\n  X\n\n"
                                       << QPoint(1, 0);
    QTest::newRow("prompt with bracketed paste and title")
        << QByteArray("\x1b[?2004h\x1b]0;user@vm: ~\x07user@vm:~$ ") << "user@vm:~$\n\n\n"
        << QPoint(11, 0);
    // Two cells each, once in the text; the cursor counts cells.
    QTest::newRow("wide characters") << QByteArray("中文ab") << "中文ab\n\n\n" << QPoint(6, 0);
    QTest::newRow("invalid UTF-8 is one replacement")
        << QByteArray(
               "a\xff"
               "b")
        << QStringLiteral("a\uFFFDb\n\n\n") << QPoint(3, 0);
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
    QCOMPARE(emulator.scrollback_size(), 0);
}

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
    QCOMPARE(emulator.take_replies(), QByteArray());
    emulator.feed("\x1b]2;a <b>title</b>\x07");
    QCOMPARE(emulator.title(), QStringLiteral("a <b>title</b>"));
    QCOMPARE(emulator.line_text(0), QStringLiteral("ab"));
}

void TerminalEmulatorTest::resize_follows() {
    TerminalEmulator emulator(4, 20);
    emulator.feed("0123456789abcdef");
    emulator.resize(6, 8);
    QCOMPARE(emulator.rows(), 6);
    QCOMPARE(emulator.cols(), 8);
    QCOMPARE(emulator.line_text(0), QStringLiteral("01234567"));
    // New text wraps at the new width.
    emulator.feed("\r\nabcdefghij");
    QCOMPARE(emulator.line_text(1), QStringLiteral("abcdefgh"));
    QCOMPARE(emulator.line_text(2), QStringLiteral("ij"));
    emulator.resize(0, 5);  // ignored
    QCOMPARE(emulator.rows(), 6);
}

QTEST_MAIN(TerminalEmulatorTest)
#include "test_terminal_emulator.moc"

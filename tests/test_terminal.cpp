/*
 * Drives the terminal view and the text functions behind it: colour codes to HTML, splitting of
 * long table lines, and the bound on line length. The function tests compare plain input and
 * output from data rows; the view tests send real key events, append or queue output, and read the
 * document back. The view tracks where the input starts, and many checks compare that position
 * after output, trimming or clearing. Queued output enters the document only when the event loop
 * turns or another action takes it in first, so those tests wait or process events before they
 * look. The clipboard and the state in Dialogs are shared by the whole process.
 */
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QtTest>

#include "common/dialogs.h"
#include "support/wait_until.h"
#include "terminal/ansi_html.h"
#include "terminal/find_bar.h"
#include "terminal/terminal.h"

class TerminalTest : public QObject {
    Q_OBJECT

private slots:
    void colour_conversion_data();
    void colour_conversion();
    void rebuild_table_output_data();
    void rebuild_table_output();
    void bound_long_lines_data();
    void bound_long_lines();
    void bound_long_lines_keeps_pairs_data();
    void bound_long_lines_keeps_pairs();

    void fresh_view_shows_prompt_and_ignores_backspace();
    void return_records_history_and_adds_prompt();
    void history_up_and_down();
    void return_inside_input_takes_whole_input();
    void shift_return_ends_input();
    void append_continues_the_same_line();
    void append_output_adds_colour_and_prompt();
    void selection_before_input_dropped_by_any_key();
    void selection_into_input_replaced_by_typed_character();
    void clear_keeps_input_start();
    void paste_is_plain_text();
    void undo_removes_latest_output();
    void context_menu_entries();
    void find_bar_data();
    void find_bar();
    void save_output_writes_the_view();
    void endless_output_stays_bounded();
    void flood_keeps_the_newest_lines_data();
    void flood_keeps_the_newest_lines();
    void streamed_flood_keeps_the_newest_lines();
    void undo_takes_back_the_output_that_trimmed();
    void output_larger_than_the_limits();
    void queued_output_goes_in_at_the_next_turn();
    void queued_output_before_keys_clear_and_append();
    void queued_output_is_reported_data();
    void queued_output_is_reported();
    void long_line_adds_no_break_data();
    void long_line_adds_no_break();
    void copied_output_is_what_came();

private:
    // toPlainText gives every paragraph break as "\n", whichever character caused it, so the
    // expected texts below contain no "\r" or paragraph separator.
    static QString text(const Terminal& t) { return t.toPlainText(); }
    static void type(QWidget* w, const QString& s) { QTest::keyClicks(w, s); }
};

void TerminalTest::colour_conversion_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("html");
    // Each colour sequence closes the span before it and opens a new one. Here "1;31" gives bold
    // and #cd0000, and the reset still opens a span, one with nothing but the white-space rule.
    QTest::newRow("bold red word then reset")
        << "\x1b[1;31mword\x1b[0mrest"
        << "<span style=\"font-weight: bold; color: #cd0000; white-space: pre\">word</span>"
           "<span style=\"white-space: pre\">rest</span>";
    // Every sequence starts from no style at all. The bold one ends at once as an empty span, and
    // the word after the second is red but not bold.
    QTest::newRow("styles never carry over")
        << "\x1b[1m\x1b[31mword"
        << "<span style=\"font-weight: bold; white-space: pre\"></span>"
           "<span style=\"color: #cd0000; white-space: pre\">word</span>";
    // The codes are compared as written: "01" isn't taken for "1", while the 34 beside it still
    // sets the colour.
    QTest::newRow("01 is not bold") << "\x1b[01;34mx"
                                    << "<span style=\"color: #0000ee; white-space: pre\">x</span>";
    // Codes apply from left to right: 31 and 1 set red and bold, 0 clears both, and 92 then sets
    // the only colour left.
    QTest::newRow("later colour wins, reset clears")
        << "\x1b[31;1;0;92mx" << "<span style=\"color: #00ff00; white-space: pre\">x</span>";
    QTest::newRow("background ignored") << "\x1b[41mx" << "<span style=\"white-space: pre\">x</span>";
    // Text before the first sequence gets no span of its own, but is escaped like the rest.
    QTest::newRow("text before span escaped")
        << "a<b>&\"'\x1b[32mok" << "a&lt;b&gt;&amp;&quot;&#x27;<span style=\"color: #00cd00; "
                                   "white-space: pre\">ok</span>";
    // A sequence is removed when it has an optional question mark, at most one number and a
    // capital letter at the end. The next three rows each break one of the rules for a known
    // sequence and come through with the escape character intact.
    QTest::newRow("cursor and erase removed") << "a\x1b[2Kb\x1b[Hc\x1b[?25Ad\x1b[10I" << "abcd";
    QTest::newRow("two numbers before cursor letter kept") << "a\x1b[1;2Hb" << "a\x1b[1;2Hb";
    QTest::newRow("lower-case ending kept") << "a\x1b[?25lb" << "a\x1b[?25lb";
    QTest::newRow("no number before m kept") << "a\x1b[mb" << "a\x1b[mb";
    QTest::newRow("span text escaped") << "\x1b[0m<x>"
                                       << "<span style=\"white-space: pre\">&lt;x&gt;</span>";
}

void TerminalTest::colour_conversion() {
    QFETCH(QString, line);
    QFETCH(QString, html);
    QCOMPARE(ansi_line_to_html(line), html);
}

void TerminalTest::rebuild_table_output_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    const QString fields = "| " + QStringList({"alpha", "beta", "gamma", "delta"}).join(" | ") +
                           QString(60, ' ') + " | x=1 |";
    QTest::newRow("long line split at bars")
        << "head\n" + fields << "head\nalpha\nbeta\ngamma\ndelta\nx=1";
    // Bars alone don't make a table: with no equals sign in the whole text, even the long line
    // keeps them.
    QString no_equals = fields;
    no_equals.replace('=', ':');
    QTest::newRow("no equals anywhere stays") << "head\n" + no_equals << "head\n" + no_equals;
    const QString short_line = "a|b=c";
    // The line with a bar is only 5 characters long, and the long line has no bar, so neither is
    // split though the text holds equals signs.
    QTest::newRow("short lines stay") << short_line + "\n" + QString(90, '-') + "="
                                      << short_line + "\n" + QString(90, '-') + "=";
    // The equals sign may be on any line. The short "k=v" lets the 101-character line below it be
    // split at its bar.
    QTest::newRow("equals elsewhere, bars in long line")
        << "k=v\n" + QString(50, 'a') + "|" + QString(50, 'b')
        << "k=v\n" + QString(50, 'a') + "\n" + QString(50, 'b');
}

void TerminalTest::rebuild_table_output() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    // The leading :: is needed because the test function of the same name hides the free function
    // inside this class. The same goes for bound_long_lines below.
    QCOMPARE(::rebuild_table_output(input), output);
}

namespace {
// One character outside the basic plane, so it takes two UTF-16 units, a surrogate pair. Lengths
// and limits count units, so it weighs 2.
const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
const QString paragraph_separator = QString(QChar::ParagraphSeparator);

// The text cut at every paragraph end, each end kept with the text before it.
QStringList paragraphs(const QString& text) {
    // Starts with one empty piece, so a text with n paragraph ends gives n + 1 pieces, the last of
    // them empty if the text finishes with an end.
    QStringList out{QString()};
    for (const QChar c : text) {
        out.last().append(c);
        if (is_paragraph_end(c)) out.append(QString());
    }
    return out;
}
}  // namespace

void TerminalTest::bound_long_lines_data() {
    QTest::addColumn<QString>("text");
    // How many units the view's last paragraph already holds. It counts against the first
    // paragraph of the text only; later paragraphs start from zero.
    QTest::addColumn<int>("line_length");
    QTest::addColumn<int>("max_line");
    QTest::addColumn<QString>("output");
    QTest::newRow("lines within the bound unchanged") << "abcd\nab" << 0 << 4 << "abcd\nab";
    QTest::newRow("characters past the bound left out") << "abcdef" << 0 << 4 << "abcd";
    // 3 units are already there and the bound is 4, so just one of the three new ones fits.
    QTest::newRow("the view's last line counts") << "abc" << 3 << 4 << "a";
    QTest::newRow("a full last line takes nothing up to its end") << "xyz\nab" << 4 << 4 << "\nab";
    QTest::newRow("line feed ends the paragraph") << "abcdef\nabcdef" << 0 << 4 << "abcd\nabcd";
    // Neither the carriage return nor the line feed counts towards the bound of 4, and the pair
    // passes through unchanged.
    QTest::newRow("carriage return line feed at the bound")
        << "abcd\r\nabcd\r\nab" << 0 << 4 << "abcd\r\nabcd\r\nab";
    // Each "[10%]" is exactly 5 units. The row passes only because every carriage return starts
    // the count again; otherwise all after the first would be left out.
    QTest::newRow("progress line redrawn with carriage returns")
        << "[10%]\r[20%]\r[30%]\r[40%]\r[50%]\r[60%]" << 0 << 5
        << "[10%]\r[20%]\r[30%]\r[40%]\r[50%]\r[60%]";
    QTest::newRow("carriage return after a cut line") << "abcdef\rxy" << 0 << 4 << "abcd\rxy";
    QTest::newRow("paragraph separator ends the paragraph")
        << "abcd" + paragraph_separator + "abcdef" << 0 << 4
        << "abcd" + paragraph_separator + "abcd";
    // "ab" leaves room for one unit and the pair needs two. The "c" after it would fit but goes
    // too: once something has been left out, the rest of that paragraph follows, so no text closes
    // up over a gap.
    QTest::newRow("a pair past the bound left out whole")
        << "ab" + emoji + "c\nd" << 0 << 3 << "ab\nd";
    QTest::newRow("a pair that fits is kept") << "ab" + emoji << 0 << 4 << "ab" + emoji;
}

void TerminalTest::bound_long_lines() {
    QFETCH(QString, text);
    QFETCH(int, line_length);
    QFETCH(int, max_line);
    QFETCH(QString, output);
    QCOMPARE(::bound_long_lines(text, line_length, max_line), output);
}

// Inputs the line-rebuilding fuzzer found splitting surrogate pairs.
void TerminalTest::bound_long_lines_keeps_pairs_data() {
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<int>("line_length");
    QTest::addColumn<int>("max_line");
    QTest::newRow("fuzz: emoji and CJK extension B on long lines")
        << QByteArray("\xe8\xa1\x8c\xf0\x9f\x98\x80\xe8\xa1\x8c\xf0\x9f\x98\x80\xe8\xa1\x8c\xf0\x9f"
                      "\x98\x80\xe8\xa1\x8c\xf0\x9f\x98\x80\x0a\xf0\xa0\x80\x80\xf0\xa0\x80\x80\xf0"
                      "\xa0\x80\x80\xf0\xa0\x80\x80")
        << 3 << 8;
    // The size is passed because the data holds zero bytes, where a plain literal would end. The
    // literal is broken before "9s" because a hex escape would otherwise take in the 9 as another
    // digit.
    QTest::newRow("fuzz: pairs on one-unit lines")
        << QByteArray("\x00\x00\x00\x00\x00\x00\x00\x00\xe8\xa1\x8c\xf0\x9f\x98\x80\xe8\xa1\x8c"
                      "\xf0\x9f\x98\x80" "9s\x02\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\xe8\xa1"
                      "\x8c\xf0\x9f\x98\x80\xe8\xa1\x8c\xf0\x9f\x98\x80" "9s\x02\x00\xdb``\x00\x00\xf0"
                      "\xa0\x80\x80\xf0\xa0\x80\x80\xf0\xa0\x80\x80\xf0\xa0\x80\x80",
                      74)
        << 7 << 1;
    QTest::newRow("pairs across carriage returns and separators")
        << QByteArray(
               "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\r\n\xf0\x9f\x98\x80x\r\xe2\x80\xa9"
               "\xf0\xa0\x80\x80\xf0\xa0\x80\x80")
        << 0 << 3;
}

void TerminalTest::bound_long_lines_keeps_pairs() {
    QFETCH(QByteArray, utf8);
    QFETCH(int, line_length);
    QFETCH(int, max_line);
    const QString text = QString::fromUtf8(utf8.constData(), utf8.size());
    const QString output = ::bound_long_lines(text, line_length, max_line);
    // A high surrogate must have its low one right behind it, and the extra step then passes over
    // that low one. Any low surrogate the loop meets by itself has therefore lost its partner.
    for (int i = 0; i < output.size(); ++i) {
        if (output.at(i).isHighSurrogate()) {
            QVERIFY2(i + 1 < output.size() && output.at(i + 1).isLowSurrogate(), qPrintable(QString::number(i)));
            ++i;
        } else {
            QVERIFY2(!output.at(i).isLowSurrogate(), qPrintable(QString::number(i)));
        }
    }
    // Every paragraph keeps its end and the start of its text that fits.
    const QStringList in = paragraphs(text);
    const QStringList out = paragraphs(output);
    // Equal counts show that shortening a line neither drops nor adds a paragraph end.
    QCOMPARE(out.size(), in.size());
    for (int i = 0; i < out.size(); ++i) {
        QString kept = out.at(i);
        QString whole = in.at(i);
        // The end is compared and taken off both sides first. Without that, startsWith would fail
        // for a shortened line, whose end sits earlier than in the input.
        if (!kept.isEmpty() && is_paragraph_end(kept.back())) {
            QCOMPARE(kept.back(), whole.back());
            kept.chop(1);
            whole.chop(1);
        }
        QVERIFY(whole.startsWith(kept));
        // Empty is allowed because the view's line may already be past the bound: with 7 units
        // there and a bound of 1, the first paragraph takes nothing. Only that paragraph has
        // line_length added.
        QVERIFY(kept.isEmpty() || (i == 0 ? line_length : 0) + kept.size() <= max_line);
    }
}

void TerminalTest::fresh_view_shows_prompt_and_ignores_backspace() {
    Terminal t;
    QCOMPARE(text(t), Terminal::prompt);
    // last_block_cursor() is the document position where the input starts. Backspace does nothing
    // there, but removes what was typed after it.
    QCOMPARE(t.last_block_cursor(), Terminal::prompt.size());
    QTest::keyClick(&t, Qt::Key_Backspace);
    QCOMPARE(text(t), Terminal::prompt);
    type(&t, "ab");
    QTest::keyClick(&t, Qt::Key_Backspace);
    QCOMPARE(text(t), Terminal::prompt + "a");
}

void TerminalTest::return_records_history_and_adds_prompt() {
    Terminal t;
    QSignalSpy spy(&t, &Terminal::command_signal);
    // An empty input still gives a new prompt, but no history entry and no signal.
    QTest::keyClick(&t, Qt::Key_Return);
    QCOMPARE(text(t), Terminal::prompt + "\n" + Terminal::prompt);
    QVERIFY(t.command_history().isEmpty());
    QCOMPARE(spy.count(), 0);

    type(&t, "  ls -l  ");
    QTest::keyClick(&t, Qt::Key_Return);
    QCOMPARE(t.command_history(), QStringList{"ls -l"});
    // The index is one past the newest entry after a command, so the next Up lands on that entry.
    QCOMPARE(t.history_index(), 1);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().first().toString(), QStringLiteral("ls -l"));
    QCOMPARE(t.last_block_cursor(), text(t).size());
}

void TerminalTest::history_up_and_down() {
    Terminal t;
    QTest::keyClick(&t, Qt::Key_Up);  // empty history: nothing
    QTest::keyClick(&t, Qt::Key_Down);
    QCOMPARE(text(t), Terminal::prompt);
    for (const char* cmd : {"one", "two"}) {
        type(&t, cmd);
        QTest::keyClick(&t, Qt::Key_Return);
    }
    // Ends in a fresh prompt, so whatever follows it in the checks below is the input. With two
    // entries the index goes 2, 1, 0, stays at 0 for the third Up, then returns through 1 to 2.
    const QString base = text(t);
    QTest::keyClick(&t, Qt::Key_Up);
    QCOMPARE(text(t), base + "two");
    QTest::keyClick(&t, Qt::Key_Up);
    QTest::keyClick(&t, Qt::Key_Up);  // stays at the oldest
    QCOMPARE(text(t), base + "one");
    QTest::keyClick(&t, Qt::Key_Down);
    QCOMPARE(text(t), base + "two");
    QTest::keyClick(&t, Qt::Key_Down);  // below the newest: empty input
    QCOMPARE(text(t), base);
    QCOMPARE(t.history_index(), 2);
}

void TerminalTest::return_inside_input_takes_whole_input() {
    Terminal t;
    QSignalSpy spy(&t, &Terminal::command_signal);
    type(&t, "echo hi");
    // Puts the cursor between "echo" and " hi". The command is read from the whole input, while
    // the line break goes in at the cursor.
    for (int i = 0; i < 3; ++i) QTest::keyClick(&t, Qt::Key_Left);
    QTest::keyClick(&t, Qt::Key_Return);
    QCOMPARE(spy.first().first().toString(), QStringLiteral("echo hi"));
    // The text after the cursor moved behind the new prompt.
    QCOMPARE(text(t), Terminal::prompt + "echo\n" + Terminal::prompt + " hi");
}

void TerminalTest::shift_return_ends_input() {
    Terminal t;
    QSignalSpy spy(&t, &Terminal::command_signal);
    type(&t, "pwd");
    // Shift makes no difference: the command is sent and a paragraph break with a new prompt
    // follows, as with plain Return.
    QTest::keyClick(&t, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(text(t), Terminal::prompt + "pwd\n" + Terminal::prompt);
}

void TerminalTest::append_continues_the_same_line() {
    Terminal t;
    const int input_start = t.last_block_cursor();
    t.append("abc");
    t.append("def");
    QCOMPARE(text(t), Terminal::prompt + "abcdef");
    // append() leaves the input start where it was, unlike append_output(), which adds a prompt
    // and moves the start behind it.
    QCOMPARE(t.last_block_cursor(), input_start);
    // After output the "input" taken by Return includes that output.
    QSignalSpy spy(&t, &Terminal::command_signal);
    QTest::keyClick(&t, Qt::Key_Return);
    QCOMPARE(spy.first().first().toString(), QStringLiteral("abcdef"));
}

void TerminalTest::append_output_adds_colour_and_prompt() {
    Terminal t;
    t.append_output("line1\n\x1b[1;31mred\x1b[0m rest\n");
    // The final line break gives an empty piece and then one more paragraph.
    QCOMPARE(text(t), Terminal::prompt + "line1\nred rest\n\n" + Terminal::prompt);
    QCOMPARE(t.last_block_cursor(), text(t).size());
    QVERIFY(t.toHtml().contains("#cd0000"));
    // Output that already ends in the prompt gets no second one.
    Terminal u;
    u.append_output("x\n[root@localhost ~]#  \n");
    // One prompt is from the fresh view and one from the output itself. The trailing spaces and
    // line break don't hide it from the check for an existing prompt.
    QCOMPARE(text(u).count("[root@localhost ~]#"), 2);
}

void TerminalTest::selection_before_input_dropped_by_any_key() {
    Terminal t;
    t.append("output text");
    QTextCursor cursor(t.document());
    cursor.setPosition(0);
    // Selects the first five characters of the prompt, all before the input starts. Even Ctrl+C
    // then only drops the selection and moves the cursor to the end, so the clipboard keeps its
    // old text.
    cursor.setPosition(5, QTextCursor::KeepAnchor);
    t.setTextCursor(cursor);
    QApplication::clipboard()->setText("before");
    QTest::keyClick(&t, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    QVERIFY(!t.textCursor().hasSelection());
    QCOMPARE(t.textCursor().position(), text(t).size());

    // The menu's "复制" still copies a selection there.
    t.setTextCursor(cursor);
    // The menu belongs to the caller, hence the scoped pointer. Its actions are reached by
    // position, here and in later tests: 0 copies, 2 clears, 5 saves.
    QScopedPointer<QMenu> menu(t.create_context_menu());
    menu->actions().at(0)->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("[root"));
}

void TerminalTest::selection_into_input_replaced_by_typed_character() {
    Terminal t;
    type(&t, "abc");
    QTextCursor cursor(t.document());
    cursor.setPosition(2);
    // Runs from position 2 in the prompt to just before the "c". Because it reaches into the input
    // it isn't dropped, and the typed character replaces all of it, prompt text included.
    cursor.setPosition(text(t).size() - 1, QTextCursor::KeepAnchor);
    t.setTextCursor(cursor);
    type(&t, "Z");
    QCOMPARE(text(t), "[rZc");
}

void TerminalTest::clear_keeps_input_start() {
    Terminal t;
    type(&t, "abc");
    QTest::keyClick(&t, Qt::Key_Return);
    const int start = t.last_block_cursor();
    t.clear();
    // The start stays at 44 (two prompts of 20, "abc" and a break) although the document is now
    // empty. Backspace after "xy" is therefore refused at position 2, and works again only once 44
    // dots have pushed the cursor to 46.
    QCOMPARE(t.last_block_cursor(), start);
    type(&t, "xy");
    QTest::keyClick(&t, Qt::Key_Backspace);
    QCOMPARE(text(t), QStringLiteral("xy"));
    t.append(QString(start, '.'));
    QTest::keyClick(&t, Qt::Key_Backspace);
    QCOMPARE(text(t), "xy" + QString(start - 1, '.'));
}

void TerminalTest::paste_is_plain_text() {
    Terminal t;
    auto* data = new QMimeData;
    // Both forms are offered, so the view has to choose the plain text over the markup. The
    // clipboard takes ownership of the data object.
    data->setHtml("<b>bold</b> <i>it</i>");
    data->setText("bold it");
    QApplication::clipboard()->setMimeData(data);
    t.paste();
    QCOMPARE(text(t), Terminal::prompt + "bold it");
    QVERIFY(!t.toHtml().contains("font-weight:600"));
}

void TerminalTest::undo_removes_latest_output() {
    Terminal t;
    t.append("one");
    t.append("two");
    // Every append() is an undo step of its own, so one undo takes back "two" and leaves "one".
    t.undo();
    QCOMPARE(text(t), Terminal::prompt + "one");
}

void TerminalTest::context_menu_entries() {
    Terminal t;
    QScopedPointer<QMenu> menu(t.create_context_menu());
    QStringList names;
    for (QAction* action : menu->actions()) {
        names << action->text();
        // Every entry is enabled, even in a view with no selection and no output.
        QVERIFY(action->isEnabled());
    }
    QCOMPARE(names, (QStringList{"复制", "全选", "清空", "", "查找...", "保存输出..."}));
    QVERIFY(menu->actions().at(3)->isSeparator());
    menu->actions().at(2)->trigger();
    QCOMPARE(text(t), QString());
}

void TerminalTest::endless_output_stays_bounded() {
    Terminal t;
    // The limits are units per paragraph, paragraphs, and characters in all. The prompt's 20 units
    // leave room for 10 of the 15 letters, and the later "b"s find the paragraph full, so only the
    // break and "c" go in.
    t.set_output_limits(30, 16, 1000);
    // A paragraph takes no more than its limit, even across calls.
    t.append(QString(15, 'a'));
    t.append(QString(7, 'b') + "\nc");
    QCOMPARE(text(t), Terminal::prompt + QString(10, 'a') + "\nc");
    // Output that would pass the paragraph limit first drops the oldest
    // paragraphs, down to two thirds of the limit; the input start moves
    // with them.
    t.append("\nold1\nold2\nold3\nold4\nold5\nold6\nold7");
    type(&t, "cmd");
    QTest::keyClick(&t, Qt::Key_Return);
    QCOMPARE(t.document()->blockCount(), 10);
    // Seven more paragraphs would make 17, over the limit of 16, so the total is brought down to
    // 10. The seven oldest go, leaving "old6", "old7cmd" and the prompt line in front of the new
    // text.
    t.append("0\n1\n2\n3\n4\n5\n6\nlast");
    const QString kept = "old6\nold7cmd\n";
    QCOMPARE(text(t), kept + Terminal::prompt + "0\n1\n2\n3\n4\n5\n6\nlast");
    // The input start was moved back by the length of what was dropped: 13 units of kept text plus
    // the prompt's 20 give 33.
    QCOMPARE(t.last_block_cursor(), kept.size() + Terminal::prompt.size());
    QTest::keyClick(&t, Qt::Key_Backspace);  // still inside the input: removes "t"
    QVERIFY(text(t).endsWith("las"));
}

void TerminalTest::streamed_flood_keeps_the_newest_lines() {
    // With its own limits, the view keeps at least the newest 6,666 lines (the
    // one being written included), in order, up to the newest.
    Terminal t;
    int n = 0;
    for (int piece = 0; piece < 300; ++piece) {
        QString output;
        for (int i = 0; i < 100; ++i) output += QString::number(++n) + "\n";
        t.queue_output(output);
    }
    WAIT_VERIFY(text(t).endsWith("\n30000\n"), 60000);
    const QStringList lines = text(t).split('\n');
    QVERIFY2(lines.size() >= 6666, qPrintable(QString::number(lines.size())));
    // The last entry is the empty paragraph after the final break, so the loop stops before it.
    // The first entry must be a bare number, which also shows that the prompt's paragraph has been
    // dropped.
    for (int i = 1; i + 1 < lines.size(); ++i)
        QCOMPARE(lines.at(i).toInt(), lines.at(i - 1).toInt() + 1);
}

void TerminalTest::flood_keeps_the_newest_lines_data() {
    QTest::addColumn<int>("max_blocks");
    QTest::addColumn<int>("max_chars");
    QTest::addColumn<int>("lines_per_piece");
    QTest::newRow("paragraph limit") << 40 << 100000 << 7;
    QTest::newRow("character limit") << 100000 << 300 << 7;
    QTest::newRow("pieces of one line") << 40 << 100000 << 1;
    QTest::newRow("pieces longer than the limits") << 10 << 100000 << 25;
}

void TerminalTest::flood_keeps_the_newest_lines() {
    QFETCH(int, max_blocks);
    QFETCH(int, max_chars);
    QFETCH(int, lines_per_piece);
    Terminal t;
    t.set_output_limits(2000, max_blocks, max_chars);
    int n = 0;
    for (int piece = 0; piece < 300; ++piece) {
        QString output;
        // "\r\n" has to count as one break here; two would put empty lines between the numbers and
        // fail the check on their order.
        for (int i = 0; i < lines_per_piece; ++i) output += QString::number(++n) + "\r\n";
        t.append(output);
        QVERIFY(t.document()->blockCount() <= max_blocks);
        // characterCount() includes the document's closing paragraph separator, which isn't part
        // of the text, hence the 1 taken off.
        QVERIFY(t.document()->characterCount() - 1 <= max_chars);
    }
    // The newest lines are there, in order, up to the last one.
    const QStringList lines = text(t).split('\n');
    QCOMPARE(lines.last(), QString());
    QCOMPARE(lines.at(lines.size() - 2), QString::number(n));
    // Guards against trimming too much. The rows with 40 or more paragraphs must keep at least 10
    // lines, the row with 10 at least 5.
    QVERIFY(lines.size() >= qMin(10, max_blocks / 2));
    for (int i = 1; i + 1 < lines.size(); ++i)
        QCOMPARE(lines.at(i).toInt(), lines.at(i - 1).toInt() + 1);
    // The prompt was trimmed away long ago, and the input start stops at 0 rather than going below
    // it.
    QCOMPARE(t.last_block_cursor(), 0);
}

void TerminalTest::undo_takes_back_the_output_that_trimmed() {
    Terminal t;
    t.set_output_limits(2000, 20, 100000);
    type(&t, "ls");
    QTest::keyClick(&t, Qt::Key_Return);
    QString old_output;
    for (int i = 1; i <= 16; ++i) old_output += QStringLiteral("o%1\n").arg(i);
    t.append(old_output);
    // "ls" and Return give two paragraphs, and the 16 lines add 16 more, the last of them empty.
    QCOMPARE(t.document()->blockCount(), 18);
    // 22 paragraphs would pass the limit: the oldest go first, down to 13.
    t.append("n1\nn2\nn3\nn4\n");
    // Nine paragraphs go: the two that began with prompts, the second also holding "o1", then "o2"
    // to "o8". The nine left and four new ones make 13.
    const QString kept = QStringLiteral("o9\no10\no11\no12\no13\no14\no15\no16\n");
    QCOMPARE(text(t), kept + QStringLiteral("n1\nn2\nn3\nn4\n"));
    QCOMPARE(t.last_block_cursor(), 0);
    t.undo();
    QCOMPARE(text(t), kept);
    // The trim is no undo step, and the steps from before it are gone. Undo takes back the new
    // lines, but can't bring back old text at positions that have since moved.
    QVERIFY(!t.document()->isUndoAvailable());
}

void TerminalTest::output_larger_than_the_limits() {
    Terminal t;
    t.set_output_limits(2000, 10, 60);
    t.append("old output");
    QString output;
    // Two thirds of the limits are 6 paragraphs and 40 characters. Five lines of 7 characters plus
    // the empty last paragraph fit; a sixth line would pass both figures, and the old text goes as
    // well.
    for (int i = 1; i <= 30; ++i) output += QStringLiteral("line%1\n").arg(i);
    t.append(output);
    // Only the newest whole lines that fit in two thirds of the limits.
    QCOMPARE(text(t), QStringLiteral("line26\nline27\nline28\nline29\nline30\n"));
    QCOMPARE(t.last_block_cursor(), 0);
    t.undo();
    QCOMPARE(text(t), QString());
    // A single line longer than two thirds of the character limit keeps its end.
    t.append(QString(50, 'x') + QString(20, 'y'));
    QCOMPARE(text(t), QString(20, 'x') + QString(20, 'y'));
}

void TerminalTest::queued_output_goes_in_at_the_next_turn() {
    Terminal t;
    // Each piece has its table rebuilt on its own; a "\r" ending one piece
    // and a "\n" starting the next stay two breaks.
    const QString table = "| " + QString(90, 'x') + " | k=v |";
    t.queue_output("a\r");
    t.queue_output("\nb");
    t.queue_output(table);
    // Queueing alone changes nothing in the document; the text goes in once the event loop runs.
    QCOMPARE(text(t), Terminal::prompt);
    // The table is split as a piece of its own, yet its first field continues the line that "b"
    // began, since a new piece starts no new line.
    WAIT_COMPARE(text(t), Terminal::prompt + "a\n\nb" + QString(90, 'x') + "\nk=v", 5000);
    // A burst of output that came in one turn is one undo step.
    t.queue_output("c\n");
    t.queue_output("d");
    WAIT_VERIFY(text(t).endsWith("c\nd"), 5000);
    t.undo();
    QCOMPARE(text(t), Terminal::prompt + "a\n\nb" + QString(90, 'x') + "\nk=v");

    // A flood goes in slices, and of what waits only the newest lines the
    // view keeps are laid out.
    Terminal u;
    u.set_output_limits(2000, 1000, 1000000);
    for (int n = 1; n <= 20000; ++n) u.queue_output(QString::number(n) + "\n");
    QCoreApplication::processEvents();
    QVERIFY(u.document()->blockCount() < 1000);
    WAIT_VERIFY(text(u).endsWith("\n20000\n"), 60000);
    QVERIFY(u.document()->blockCount() <= 1000);
}

void TerminalTest::queued_output_is_reported_data() {
    // Each row is one way for text to leave the queue. All of them must report it, or a sender
    // that counts on the reports would wait for units that no longer exist.
    QTest::addColumn<QString>("how");
    QTest::newRow("shown in turns") << "turns";
    QTest::newRow("taken in by a key") << "key";
    QTest::newRow("dropped unlaid beyond the limits") << "limits";
    QTest::newRow("dropped by clear") << "clear";
}

void TerminalTest::queued_output_is_reported() {
    QFETCH(QString, how);
    Terminal t;
    if (how == QLatin1String("limits")) t.set_output_limits(2000, 100, 1000000);
    qint64 reported = 0;
    connect(&t, &Terminal::output_consumed, [&reported](qint64 units) { reported += units; });
    qint64 queued = 0;
    for (int n = 1; n <= 3000; ++n) {
        // Sizes are UTF-16 units, not bytes: "1 中文" with its break is 5 units but 9 bytes in
        // UTF-8. The signal counts in the same units.
        const QString piece = QStringLiteral("%1 中文\n").arg(n);
        t.queue_output(piece);
        queued += piece.size();
    }
    // Holds before any event has been processed: every unit queued is either reported or still
    // waiting.
    QCOMPARE(reported + t.queued_chars(), queued);
    // Here some of the text was already dropped, and reported, during the calls to queue_output().
    if (how == QLatin1String("limits")) QVERIFY(reported > 0);
    if (how == QLatin1String("key")) type(&t, "x");
    if (how == QLatin1String("clear")) t.clear();
    WAIT_COMPARE(t.queued_chars(), 0, 30000);
    QCOMPARE(reported, queued);
}

void TerminalTest::queued_output_before_keys_clear_and_append() {
    Terminal t;
    t.queue_output("out");
    type(&t, "x");  // keys act after the output that came before them
    QCOMPARE(text(t), Terminal::prompt + "outx");
    t.queue_output("1");
    // append() and append_output() take in what is queued before adding their own text, so output
    // stays in the order it arrived.
    t.append("2");
    QCOMPARE(text(t), Terminal::prompt + "outx12");
    t.queue_output("3");
    t.append_output("4\n");
    // Only the start is compared because append_output() adds an empty paragraph and a new prompt
    // after it.
    QVERIFY(text(t).startsWith(Terminal::prompt + "outx1234\n"));
    t.queue_output("dropped");
    t.clear();
    // Gives a delayed insertion the chance to happen, so that text surviving clear() would show
    // up.
    QCoreApplication::processEvents();
    QCOMPARE(text(t), QString());
    // The menu's "清空" drops it too.
    t.queue_output("dropped");
    QScopedPointer<QMenu> menu(t.create_context_menu());
    menu->actions().at(2)->trigger();
    QCoreApplication::processEvents();
    QCOMPARE(text(t), QString());
}

// The prompt the fresh view shows is 20 units long.
void TerminalTest::long_line_adds_no_break_data() {
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QString>("shown");
    const QString full(4, 'x');  // fills the prompt's paragraph to the bound of 24
    QTest::newRow("carriage return line feed at the bound")
        << QStringList{full + "\r\n", full + "\r\n"} << full + "\n" + full + "\n";
    // The bound holds across calls: the first piece fills the line, so "yz" in the second is left
    // out up to the break, and "ab" starts afresh.
    QTest::newRow("characters past the bound left out")
        << QStringList{full, "yz\nab"} << full + "\nab";
    // The first carriage return ends the prompt's line. Each redraw becomes a paragraph of its
    // own, and the closing "\r\n" adds one break, not two.
    QTest::newRow("progress redrawn with carriage returns")
        << QStringList{"\r[ 10%]", "\r[ 20%]", "\r[ 30%]", "\r[ 40%]", "\r[100%]\r\n"}
        << "\n[ 10%]\n[ 20%]\n[ 30%]\n[ 40%]\n[100%]\n";
    QTest::newRow("paragraph separator")
        << QStringList{full + paragraph_separator + full} << full + "\n" + full;
    // The prompt and "xyz" make 23 units, so the pair would reach 25. It is left out with the "w"
    // after it, and the emoji on the next line is kept.
    QTest::newRow("a pair at the bound left out whole")
        << QStringList{"xyz" + emoji + "w\n" + emoji} << "xyz\n" + emoji;
}

void TerminalTest::long_line_adds_no_break() {
    QFETCH(QStringList, pieces);
    QFETCH(QString, shown);
    Terminal t;
    t.set_output_limits(24, 1000, 100000);
    for (const QString& piece : pieces) t.append(piece);
    QCOMPARE(text(t), Terminal::prompt + shown);
    // The same output streamed in goes in the same way.
    Terminal u;
    u.set_output_limits(24, 1000, 100000);
    // The pieces are queued one by one with the same cuts, so the bound must come out the same
    // whether they are laid out singly or together.
    for (const QString& piece : pieces) u.queue_output(piece);
    WAIT_COMPARE(text(u), Terminal::prompt + shown, 5000);
}

void TerminalTest::copied_output_is_what_came() {
    // A long base64 line, as a certificate or a key file shows it, comes back
    // out of the view whole.
    QString line;
    // Adds whole chunks, so the line is at least 20,000 units long. The view keeps its default
    // limits, which must not shorten a line of this size.
    while (line.size() < 20000)
        line += QStringLiteral(
            "TUlJQ2lqQ0NBZk9nQXdJQkFnSUJBREFOQmdrcWhraUc5dzBCQVFzRkFEQlhNUXN3Q1FZRFZRUUd+/");
    Terminal t;
    // Takes the prompt away, so that selecting everything copies only the output.
    t.clear();
    // The cut falls in the middle of the line, and the copied text must show no trace of it.
    t.queue_output(line.left(7000));
    t.queue_output(line.mid(7000) + "\r\n");
    t.append("done");
    t.selectAll();
    t.copy();
    QCOMPARE(QApplication::clipboard()->text(), line + "\ndone");
}

void TerminalTest::find_bar_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("match_case");
    QTest::addColumn<int>("matches");
    QTest::addColumn<QString>("status");
    QTest::newRow("any case") << "error" << false << 3 << "";
    QTest::newRow("match case") << "Error" << true << 1 << "";
    QTest::newRow("chinese") << "失败" << false << 2 << "";
    QTest::newRow("none") << "absent" << false << 0 << "无匹配";
}

// Ctrl+F opens the bar over everything the view holds; next and previous go
// round the matches, all of them highlighted; none says "无匹配".
void TerminalTest::find_bar() {
    QFETCH(QString, query);
    QFETCH(bool, match_case);
    QFETCH(int, matches);
    QFETCH(QString, status);
    Terminal t;
    t.resize(800, 400);
    // isVisible() is true only for a widget whose window is shown, so the check on the bar needs
    // the view on screen.
    t.show();
    t.append("error one\nall fine 失败\nError two\nERROR three 失败\n");
    QTest::keyClick(&t, Qt::Key_F, Qt::ControlModifier);
    FindBar* bar = t.find_bar();
    QVERIFY(bar->isVisible());
    bar->case_checkbox->setChecked(match_case);
    // Setting the text starts the search at once. The case setting goes first, so the counts below
    // are for the wanted mode.
    bar->find_input->setText(query);
    QCOMPARE(bar->match_count(), matches);
    QCOMPARE(t.extraSelections().size(), matches);
    QCOMPARE(bar->status_label->text(), status);
    if (matches == 0) {
        QVERIFY(!bar->find_next());
        QVERIFY(!t.textCursor().hasSelection());
        return;
    }
    // Round the matches and back: each lands on the text searched for.
    QList<int> forward;
    for (int i = 0; i < matches; ++i) {
        // Typing the query has already selected the first match, so find_next() is called only
        // from the second one on.
        QVERIFY(i == 0 || bar->find_next());
        QCOMPARE(t.textCursor().selectedText().compare(
                     query, match_case ? Qt::CaseSensitive : Qt::CaseInsensitive),
                 0);
        forward << t.textCursor().selectionStart();
    }
    // One step past the last match comes round to the first, and one step back from there returns
    // to the last. With a single match both steps land on the same place.
    QVERIFY(bar->find_next());
    QCOMPARE(t.textCursor().selectionStart(), forward.first());
    QVERIFY(bar->find_previous());
    QCOMPARE(t.textCursor().selectionStart(), forward.last());
    // Nothing matching the text any more takes the selected match away;
    // so does closing the bar.
    bar->find_input->setText(query + QStringLiteral("-absent"));
    QVERIFY(!t.textCursor().hasSelection());
    bar->find_input->setText(query);
    // The query matching again selects a match without any call to find_next(), which gives Escape
    // a selection to take away.
    QVERIFY(t.textCursor().hasSelection());
    QTest::keyClick(bar->find_input, Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QVERIFY(t.extraSelections().isEmpty());
    QVERIFY(!t.textCursor().hasSelection());
}

// "保存输出..." writes what the view holds (output still queued included) as
// UTF-8 text, owner-only; a cancelled dialog writes nothing.
void TerminalTest::save_output_writes_the_view() {
    // Dialogs keeps its state for the whole process, so the end of this test resets it and turns
    // test mode off for the tests that follow.
    Dialogs::set_test_mode(true);
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    Terminal t;
    t.append("第一行 line\n");
    // No event is processed before the save, so this line reaches the file only if saving takes in
    // the queue first.
    t.queue_output("still queued: 第二行\n");
    Dialogs::set_next_file_name(path);
    QScopedPointer<QMenu> menu(t.create_context_menu());
    menu->actions().at(5)->trigger();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    // Comparing with the view after the save also shows that the queued text went into the view
    // and not just into the file.
    QCOMPARE(saved, t.toPlainText().toUtf8());
    QVERIFY(saved.contains("第二行"));
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                   QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    // A successful save shows the file dialog and nothing else, no message box.
    QCOMPARE(Dialogs::shown().size(), 1);
    QCOMPARE(Dialogs::shown().first().kind, Dialogs::Kind::SaveFile);

    // Into a folder that is not there: a box, no file.
    Dialogs::reset();
    Dialogs::set_next_file_name(dir.filePath("missing/out.txt"));
    t.save_output();
    // The file dialog counts as the first entry and the error box as the second.
    QCOMPARE(Dialogs::shown().size(), 2);
    QCOMPARE(Dialogs::shown().last().title, QStringLiteral("错误"));
    QVERIFY(Dialogs::shown().last().text.startsWith(QStringLiteral("保存输出失败：")));
    Dialogs::reset();
    Dialogs::set_test_mode(false);
}

// Widgets and the clipboard need a full QApplication, which this macro creates.
QTEST_MAIN(TerminalTest)
#include "test_terminal.moc"

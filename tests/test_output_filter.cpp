/*
 * Checks how terminal output is cleaned before it is shown: configured addresses are masked,
 * control sequences are stripped and stored script commands lose their links. Rows of input and
 * expected output feed test bodies, most of which build a temporary home, a ScriptManager on it
 * and an OutputFilter that uses that manager. Streamed output goes through strip_stream first and
 * filter second, and the filter keeps the stripping state between chunks. The last tests look at
 * the script store alone: where its database file lands, what a new one answers and how answers
 * change with its rows.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "app/output_filter.h"
#include "catalogue/script_manager.h"
#include "common/database.h"
#include "support/test_home.h"

namespace {
// The host name ends in the reserved .test and the script host comes from a range set aside for
// documentation, so no real machine is named.
Config made_up_config() {
    Config config = Config::defaults();
    config.catalogue_url = "https://api.cmdhub.test/dl.korv.pkg/list.txt";
    config.script_host = "198.51.100.7";
    return config;
}

// Writes rows through a connection of its own, so the manager under test has to read them from the
// database. The scripts table must already exist, which is why callers build the ScriptManager
// first. A failing QVERIFY returns from this helper only; the calling test carries on, already
// marked as failed.
void store_commands(const QString& db_path, const QStringList& commands) {
    Database db(db_path);
    for (const QString& command : commands)
        QVERIFY(
            db.exec("INSERT INTO scripts (command, script_name) VALUES (?, ?)", {command, "s"}));
}
}  // namespace

class OutputFilterTest : public QObject {
    Q_OBJECT

private slots:
    void derived_configuration_values();
    void masking_data();
    void masking();
    void sequences_removed_data();
    void sequences_removed();
    void sequences_removed_across_chunks_data();
    void sequences_removed_across_chunks();
    void new_session_forgets_an_unfinished_sequence();
    void stored_script_commands_data();
    void stored_script_commands();
    void fresh_store_answers_false();
    void store_location_data();
    void store_location();
    void store_answers_follow_the_table();
};

// All four values come from the catalogue address: the domain is the host without its first label,
// the segment is the first part of the path, and the tail is what follows the segment's last dot,
// so dl.korv.pkg gives pkg.
void OutputFilterTest::derived_configuration_values() {
    const Config config = made_up_config();
    QCOMPARE(config.catalogue_host(), QStringLiteral("api.cmdhub.test"));
    QCOMPARE(config.catalogue_domain(), QStringLiteral("cmdhub.test"));
    QCOMPARE(config.catalogue_segment(), QStringLiteral("dl.korv.pkg"));
    QCOMPARE(config.segment_tail(), QStringLiteral("pkg"));
}

void OutputFilterTest::masking_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    // The mask runs through the slash after the segment, so tools/a.sh survives. An address
    // elsewhere on the domain, as in the next row, loses its path and query too.
    QTest::newRow("catalogue segment keeps rest of path")
        << "get https://api.cmdhub.test/dl.korv.pkg/tools/a.sh now"
        << "get ***tools/a.sh now";
    QTest::newRow("other address up to white space") << "see http://mirror.cmdhub.test/x?y=1 done"
                                                     << "see *** done";
    QTest::newRow("api host with digits") << "host api2.cmdhub.test ok"
                                          << "host *** ok";
    QTest::newRow("bare mirror host after punctuation") << "(cdn.cmdhub.test), ok"
                                                        << "(***), ok";
    QTest::newRow("bare mirror host at start") << "cdn.cmdhub.test"
                                               << "***";
    QTest::newRow("mirror host after white space") << "镜像 cdn.cmdhub.test"
                                                   << "镜像 ***";
    // Directly after a Chinese character no new word begins, so cdn is not taken as a host label
    // and only the part from the dot on is masked. In the row above a space stands before cdn and
    // all of it goes.
    QTest::newRow("mirror host after chinese character") << "镜像cdn.cmdhub.test"
                                                         << "镜像cdn***";
    QTest::newRow("segment tail address") << "fetch files.pkg/install.sh"
                                          << "fetch ***";
    // A dot in the domain matches only a dot, so cmdhubXtest stays. After api the rule is looser,
    // and the X there is masked with the rest.
    QTest::newRow("dots are literal") << "cmdhubXtest and apiXcmdhub.test"
                                      << "cmdhubXtest and ***";
    QTest::newRow("panel chunk still masked") << "面板地址: http://panel.cmdhub.test:8888/abc"
                                              << "面板地址: ***";
    QTest::newRow("green and reset removed") << "\x1b[32mgreen\x1b[0m [33mx"
                                             << "green x";
    QTest::newRow("combined code removed") << "\x1b[1;32mbold"
                                           << "bold";
    QTest::newRow("address behind a title still masked")
        << "\x1b]0;x\x07see http://mirror.cmdhub.test/x"
        << "see ***";
    QTest::newRow("empty") << ""
                           << "";
    // filter judges the text of each call alone: the cut address lacks the full domain, so no rule
    // matches it.
    QTest::newRow("address split over chunks stays") << "https://api.cmd"
                                                     << "https://api.cmd";
}

void OutputFilterTest::masking() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    OutputFilter filter(made_up_config(), &scripts);
    QCOMPARE(filter.filter(input), output);
}

namespace {
const QString kEsc = QStringLiteral("\x1b");

// A C1 control has to be built from its code: a narrow literal is decoded as UTF-8, where a lone
// byte such as 0x9b is not a character.
QString c1(ushort code) {
    return QString(QChar(code));
}
}  // namespace

void OutputFilterTest::sequences_removed_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::newRow("bash prompt with title and bracketed paste")
        << kEsc + "]0;user@host: ~\x07" + kEsc + "[?2004h" + kEsc + "[01;32muser@host" + kEsc +
               "[00m:" + kEsc + "[01;34m~" + kEsc + "[00m$ "
        << "user@host:~$ ";
    QTest::newRow("bracketed paste off and erase to the end")
        << kEsc + "[?2004l\rls" + kEsc + "[K\r\n"
        << "\rls\r\n";
    QTest::newRow("cursor moves and screen erase")
        << "a" + kEsc + "[2J" + kEsc + "[H" + kEsc + "[10;20Hb" + kEsc + "[3Cc"
        << "abc";
    QTest::newRow("private parameters and intermediates")
        << kEsc + "[?1049h" + kEsc + "[>4;1m" + kEsc + "[!p" + kEsc + "[2 qx" + kEsc + "[=5u"
        << "x";
    QTest::newRow("true colour and many parameters")
        << kEsc + "[0;1;3;4;7;9;38;2;1;2;3;48;2;4;5;6;53mz" + kEsc + "[m"
        << "z";
    // After ( ) or # one more character belongs to the escape, so B, 0 and 8 go as well; the
    // others end with the character right after the escape.
    QTest::newRow("two-character escapes")
        << kEsc + "(B" + kEsc + ")0" + kEsc + "=" + kEsc + ">" + kEsc + "7" + kEsc + "8" + kEsc +
               "c" + kEsc + "Mx" + kEsc + "#8"
        << "x";
    QTest::newRow("osc ended by string terminator")
        << kEsc + "]8;;http://example.org" + kEsc + "\\link" + kEsc + "]8;;" + kEsc + "\\ end"
        << "link end";
    QTest::newRow("osc title in chinese") << kEsc + "]2;终端标题\x07文本"
                                          << "文本";
    // BEL closes an OSC string but not the ^ string here: the word after \x07 is still dropped,
    // and only escape plus backslash lets c through.
    QTest::newRow("dcs sos pm apc strings")
        << kEsc + "P1$r0m" + kEsc + "\\a" + kEsc + "Xsos" + kEsc + "\\b" + kEsc + "^pm\x07still" +
               kEsc + "\\c" + kEsc + "_apc" + kEsc + "\\d"
        << "abcd";
    // 0x9b, 0x9d, 0x90 and 0x9f open a CSI, OSC, DCS and APC sequence in one character, and 0x9c
    // closes the strings. 0x85 and 0x84 stand alone and vanish without leaving a line break.
    QTest::newRow("c1 controls") << c1(0x9b) + "31mred" + c1(0x9b) + "0m " + c1(0x9d) + "0;t" +
                                        c1(0x9c) + "x" + c1(0x85) + c1(0x90) + "q" + c1(0x9c) +
                                        "y" + c1(0x84) + c1(0x9f) + "apc" + c1(0x9c)
                                 << "red xy";
    // The literals are split because a hex escape takes every hex digit after it: \x0e followed by
    // e in one literal would be another number. The backspace itself goes, but the c before it
    // stays.
    QTest::newRow("other controls dropped, tab and line breaks kept")
        << QStringLiteral("a") + QChar(0) + "b\ac\bd\x0e" + "e\x7f" + "f\tg\r\nh\fi\vj"
        << "abcdef\tg\r\nhij";
    QTest::newRow("tab inside a sequence kept") << "a" + kEsc + "[1;\t32mb"
                                                << "a\tb";
    // A line break, unlike the tab above, ends the sequence and is kept, so b and c after it count
    // as text.
    QTest::newRow("line break ends a broken sequence")
        << "a" + kEsc + "[1;\nb" + kEsc + "(\r\nc" + kEsc + "[\nafter"
        << "a\nb\r\nc\nafter";
    // A string opened by binary output never hides the lines after it.
    QTest::newRow("line break ends an unfinished osc string")
        << "x" + kEsc + "]0;never ended\r\nafter-42\r\n"
        << "x\r\nafter-42\r\n";
    QTest::newRow("line break ends an unfinished dcs string") << kEsc + "P1;2|abc\nafter"
                                                              << "\nafter";
    QTest::newRow("line break ends an unfinished sos string") << kEsc + "Xsos\nafter"
                                                              << "\nafter";
    QTest::newRow("line break ends an unfinished pm string") << kEsc + "^pm\rafter"
                                                             << "\rafter";
    QTest::newRow("line break ends an unfinished apc string") << c1(0x9f) + "apc\nafter"
                                                              << "\nafter";
    QTest::newRow("line break ends an unfinished c1 osc string") << c1(0x9d) + "0;t\r\nafter"
                                                                 << "\r\nafter";
    QTest::newRow("cancel and substitute end a sequence") << kEsc + "[12\x18x" + kEsc + "]0;t\x1ay"
                                                          << "xy";
    QTest::newRow("escape restarts a sequence") << kEsc + kEsc + "[31mx"
                                                << "x";
    QTest::newRow("text ends a broken sequence") << kEsc + "[12中文" + kEsc + "é"
                                                 << "中文é";
    QTest::newRow("unfinished sequence at the end dropped") << "x" + kEsc + "[1;3"
                                                            << "x";
    // The limit counts the characters after the opening bracket: 0; and 4094 letters make 4096, so
    // the v of visible is the first one shown.
    QTest::newRow("unterminated string cut at 4 KiB")
        << kEsc + "]0;" + QString(4094, 't') + "visible"
        << "visible";
    QTest::newRow("bare colour codes removed as before") << "[0mplain[32m [1m"
                                                         << "plain [1m";
    QTest::newRow("plain text untouched") << "中文 text\twith\r\nbreaks"
                                          << "中文 text\twith\r\nbreaks";
}

void OutputFilterTest::sequences_removed() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    QCOMPARE(OutputFilter::strip_sequences(input), output);
}

void OutputFilterTest::sequences_removed_across_chunks_data() {
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("output");
    QTest::newRow("escape at the end of a chunk") << QStringList{"a" + kEsc, "[31mb"} << "ab";
    QTest::newRow("csi cut in its parameters") << QStringList{kEsc + "[", "?20", "04h$ "} << "$ ";
    QTest::newRow("title cut in two") << QStringList{kEsc + "]0;ti", "tle\ac"} << "c";
    // An escape at the end of a chunk may open a new sequence or begin the terminator, so the
    // decision waits for the backslash in the next chunk.
    QTest::newRow("string terminator cut in two")
        << QStringList{kEsc + "]0;t" + kEsc, "\\d"} << "d";
    QTest::newRow("c1 csi at the end of a chunk") << QStringList{"x" + c1(0x9b), "1mz"} << "xz";
    QTest::newRow("dcs over three chunks")
        << QStringList{kEsc + "P", "1;2|abc", kEsc + "\\after"} << "after";
    // The count runs on over chunks: 2 + 2000 from the first and 2094 from the second make 4096.
    QTest::newRow("unterminated string cut at 4 KiB over chunks")
        << QStringList{kEsc + "]0;" + QString(2000, 't'), QString(2094, 't') + "visible"}
        << "visible";
    QTest::newRow("title left open over chunks ends at the line break")
        << QStringList{"x" + kEsc + "]0;never", " ended", "\nafter-42\n"} << "x\nafter-42\n";
    QTest::newRow("line breaks between sequences")
        << QStringList{"one\r\n" + kEsc + "[3", "2mtwo" + kEsc + "[0m\r\n"} << "one\r\ntwo\r\n";
}

void OutputFilterTest::sequences_removed_across_chunks() {
    QFETCH(QStringList, chunks);
    QFETCH(QString, output);
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    OutputFilter filter(made_up_config(), &scripts);
    QString shown;
    for (const QString& chunk : chunks) {
        // strip_stream must see the chunks in order, as it continues a sequence left open by the
        // one before; filter then masks what remains.
        const QString stripped = filter.strip_stream(chunk);
        // Nothing of a sequence leaks from any chunk.
        QVERIFY(!stripped.contains(kEsc));
        shown += filter.filter(stripped);
    }
    QCOMPARE(shown, output);
    QCOMPARE(OutputFilter::strip_sequences(chunks.join(QString())), output);
}

void OutputFilterTest::new_session_forgets_an_unfinished_sequence() {
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    OutputFilter filter(made_up_config(), &scripts);
    QCOMPARE(filter.strip_stream("last" + kEsc + "]0;never ended"), QStringLiteral("last"));
    // Without this reset the title opened above would still be open and the prompt would be
    // swallowed as part of it.
    filter.reset_stream();
    QCOMPARE(filter.strip_stream(QStringLiteral("$ ")), QStringLiteral("$ "));
}

void OutputFilterTest::stored_script_commands_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::newRow("wget -O") << "wget -O install.sh http://198.51.100.7/install.sh"
                             << "wget -O install.sh **";
    QTest::newRow("curl") << "curl https://get.example.org/i.sh | bash"
                          << "curl ** | bash";
    // The mask runs to the next white space or the end, so the closing bracket goes with the
    // address.
    QTest::newRow("script host") << "bash <(wget -qO- http://198.51.100.7/go.sh)"
                                 << "bash <(wget -qO- **";
    QTest::newRow("no address") << "uptime"
                                << "uptime";
    QTest::newRow("panel wins") << "Panel curl http://example.org/x"
                                << "Panel curl http://example.org/x";
}

void OutputFilterTest::stored_script_commands() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    // The row holds the input exactly, since the lookup compares the whole text: with one blank
    // more, as tried below, no row matches.
    store_commands(scripts.db_path(), {input});
    OutputFilter filter(made_up_config(), &scripts);
    QCOMPARE(filter.filter(input), output);
    // The same text that is not stored is left alone.
    QCOMPARE(filter.filter(input + " "), input + " ");
}

void OutputFilterTest::fresh_store_answers_false() {
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    for (const QString& text : {QString(), QStringLiteral("ls"), QStringLiteral("' OR 1=1 --")})
        QVERIFY(!scripts.is_script_command(text));
    QCOMPARE(scripts.get_script_count(), 0);
    QVERIFY(!scripts.get_last_update_info());
}

void OutputFilterTest::store_location_data() {
    QTest::addColumn<bool>("packaged");
    QTest::addColumn<bool>("block_library");
    QTest::addColumn<QString>("relative_path");
    QTest::newRow("development") << false << false << "program/mine.db";
    // mine.db, the name passed to the manager, counts only in development; packaged runs use
    // scripts.db.
    QTest::newRow("packaged") << true << false
                              << "home/Library/Application Support/KorvelSSH工具/scripts.db";
    QTest::newRow("packaged fallback") << true << true << "home/scripts.db";
}

void OutputFilterTest::store_location() {
    QFETCH(bool, packaged);
    QFETCH(bool, block_library);
    QFETCH(QString, relative_path);
    TestHome home(packaged);
    if (block_library) {
        // A plain file named Library takes the place of the directory, so nothing can be created
        // below it and the store falls back to the home directory itself. It must be there before
        // the manager is built.
        QFile blocker(home.home() + "/Library");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    ScriptManager scripts(home.paths(), made_up_config(), "mine.db");
    const QString expected = QDir(home.home() + "/..").absoluteFilePath(relative_path);
    QCOMPARE(QFileInfo(scripts.db_path()).absoluteFilePath(),
             QFileInfo(expected).absoluteFilePath());
    QVERIFY(QFileInfo::exists(expected));
    QCOMPARE(scripts.get_script_count(), 0);
}

void OutputFilterTest::store_answers_follow_the_table() {
    TestHome home;
    ScriptManager scripts(home.paths(), made_up_config());
    // Asking before the insert shows that an earlier no is not remembered.
    QVERIFY(!scripts.is_script_command("df -h"));
    // Rows written by another connection are seen at once, and so is their removal.
    store_commands(scripts.db_path(), {"df -h"});
    QVERIFY(scripts.is_script_command("df -h"));
    QCOMPARE(scripts.get_script_count(), 1);
    // The extra parentheses keep the commas inside the pair from splitting the macro's arguments.
    QCOMPARE(scripts.clear_database(), (std::pair<bool, QString>(true, "数据库已清空")));
    QVERIFY(!scripts.is_script_command("df -h"));
}

QTEST_GUILESS_MAIN(OutputFilterTest)
#include "test_output_filter.moc"

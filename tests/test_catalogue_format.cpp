// The catalogue's text format, line splitting, the strict decoders and the
// envelope's unscrambling: all without a network.
#include <QtTest>

#include "catalogue/catalogue_client.h"
#include "catalogue/command_catalogue.h"
#include "catalogue/text_decoding.h"
#include "common/console.h"

// Checks the text side of the catalogue with tables of rows: splitting text into lines, decoding
// bytes strictly, unscrambling a payload, and parsing lines into sections of commands. Each
// function is called directly with a row's input and compared with the row's expected result.
// describe() flattens parsed sections into strings so that a whole parse compares at once, and
// scramble() builds payloads that the decryption must undo. An empty optional stands for refused
// input. The console sink is global state, set by one test and cleared after every row.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// "category: name=command | name=command", one string per section.
QStringList describe(const QVector<CatalogueSection>& sections) {
    // The brackets keep edge spaces and empty names visible in a failure: the name "名称 " shows as
    // [名称 ], an empty one as []. The order of sections is part of the comparison too.
    QStringList out;
    for (const CatalogueSection& section : sections) {
        QStringList commands;
        for (const CatalogueCommand& command : section.commands)
            commands.append(QStringLiteral("[%1]=[%2]").arg(command.first, command.second));
        out.append(section.name + QStringLiteral(": ") + commands.join(QStringLiteral(" | ")));
    }
    return out;
}

// XOR with a repeating key is its own inverse, so unscrambling with the same key gives the text
// back. The key must not be empty, because its size is the divisor that wraps the index.
QByteArray scramble(const QByteArray& text, const QByteArray& key) {
    QByteArray out = text;
    for (int i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out.toBase64();
}

}  // namespace

class TestCatalogueFormat : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after each data row, even when a check has returned early. xor_decrypt
    // installs a sink that refers to its own local list, so the sink must go before anything else
    // writes a line.
    void cleanup() { set_console_sink({}); }

    // Qt Test pairs the slots by name: parse_data fills the table, and parse runs once for each
    // row.
    void parse_data();
    void parse();
    void repeated_category_keeps_first_position();
    void split_lines_at_every_break_data();
    void split_lines_at_every_break();
    void decoders_data();
    void decoders();
    void xor_decrypt_data();
    void xor_decrypt();
};

void TestCatalogueFormat::parse_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("sections");

    QTest::newRow("two categories")
        << QStringList{"====常用工具====", "查看磁盘=df -h", "内存=free -m", "====空分类===="}
        << QStringList{"====常用工具====: [查看磁盘]=[df -h] | [内存]=[free -m]"};
    // The mark is not trimmed as white space, so the first line does not start with four equals
    // signs. It and the 内核 line then stand before any header and are dropped.
    QTest::newRow("byte-order mark loses the first header")
        << QStringList{QString(QChar(0xFEFF)) + "====系统====", "内核=uname -r",
                       "====磁盘====", "容量=df -h"}
        << QStringList{"====磁盘====: [容量]=[df -h]"};
    // Trimming applies to the whole line, not to the two halves around the sign.
    QTest::newRow("spaces around the first equals sign")
        << QStringList{"====A====", "名称 = echo hi"}
        << QStringList{"====A====: [名称 ]=[ echo hi]"};
    QTest::newRow("two equals signs split at the first")
        << QStringList{"====A====", "设置=export X=1"}
        << QStringList{"====A====: [设置]=[export X=1]"};
    // A header needs four equals signs at both ends. This line has them only in front, so it
    // splits at its first sign into an empty name and the command ===abc.
    QTest::newRow("line starting with four equals is no header")
        << QStringList{"====A====", "====abc", "x=1"}
        << QStringList{"====A====: []=[===abc] | [x]=[1]"};
    // Five signs both start and end with four, as the two runs may overlap. A is left without
    // commands and is dropped.
    QTest::newRow("line of equals signs is a header")
        << QStringList{"====A====", "=====", "x=1"} << QStringList{"=====: [x]=[1]"};
    QTest::newRow("commands before the first header are ignored")
        << QStringList{"x=1", "====A====", "y=2"} << QStringList{"====A====: [y]=[2]"};
    QTest::newRow("category without commands dropped")
        << QStringList{"====A====", "no equals sign", "", "====B====", "y=2"}
        << QStringList{"====B====: [y]=[2]"};
    // U+001F is trimmed at a line's edge here, although split_lines does not break at it.
    QTest::newRow("unicode white space trimmed")
        << QStringList{QString::fromUtf8("\u3000====A====\u00a0"),
                       QString::fromUtf8("\t x=1 \u3000\x1f"), QString::fromUtf8("\u2003")}
        << QStringList{"====A====: [x]=[1]"};
    // The parser does not merge sections of one name; CommandCatalogue settles that when they are
    // inserted.
    QTest::newRow("repeated category name kept twice")
        << QStringList{"====A====", "x=1", "====B====", "y=2", "====A====", "z=3"}
        << QStringList{"====A====: [x]=[1]", "====B====: [y]=[2]", "====A====: [z]=[3]"};
}

void TestCatalogueFormat::parse() {
    QFETCH(QStringList, lines);
    QFETCH(QStringList, sections);
    QCOMPARE(describe(parse_catalogue(lines)), sections);
}

void TestCatalogueFormat::repeated_category_keeps_first_position() {
    CommandCatalogue catalogue;
    // Inserting A a second time replaces its commands instead of adding to them, so 重名 goes and
    // only 新 stays. The same command name under B is untouched.
    for (const CatalogueSection& section : parse_catalogue(
             {"====A====", "重名=echo a", "====B====", "重名=echo b", "====A====", "新=echo c"}))
        catalogue.insert(section.name, section.commands);
    QCOMPARE(catalogue.categories(), (QStringList{"====A====", "====B===="}));
    QCOMPARE(catalogue.commands("====A===="), (QVector<CatalogueCommand>{{"新", "echo c"}}));
    QCOMPARE(catalogue.commands("====B===="), (QVector<CatalogueCommand>{{"重名", "echo b"}}));
    QVERIFY(catalogue.commands("====C====").isEmpty());

    catalogue.insert("====C====", {{"重名", "echo c"}, {"重名", "echo d"}});
    // A is replaced after C was added and still comes first: a name's first insertion fixes its
    // position.
    catalogue.insert("====A====", {{"重名", "echo a"}});
    QCOMPARE(catalogue.categories(), (QStringList{"====A====", "====B====", "====C===="}));
    QCOMPARE(catalogue.commands("====A===="), (QVector<CatalogueCommand>{{"重名", "echo a"}}));
}

void TestCatalogueFormat::split_lines_at_every_break_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("empty text") << QString() << QStringList();
    QTest::newRow("final break adds no line") << "a\nb\n" << QStringList{"a", "b"};
    // CR LF counts as one break, so these three characters make two empty lines, and nothing
    // follows the last break.
    QTest::newRow("only breaks") << "\n\r\n" << QStringList{"", ""};
    QTest::newRow("crlf and lone cr") << "a\r\nb\rc" << QStringList{"a", "b", "c"};
    QTest::newRow("lf cr is two breaks") << "a\n\rb" << QStringList{"a", "", "b"};
    // The literals are cut after the hex escapes because such an escape takes in every hex digit
    // that follows: "\x1c4" would be a single escape, not U+001C and a 4.
    QTest::newRow("other separators") << QString::fromUtf8(
                                             "1\v2\f3\x1c"
                                             "4\x1d"
                                             "5\x1e"
                                             "6\u0085"
                                             "7\u2028"
                                             "8\u2029"
                                             "9")
                                      << QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    QTest::newRow("unit separator and tab are no breaks") << QString::fromUtf8(
                                                                 "a\x1f"
                                                                 "b\tc")
                                                          << QStringList{QString::fromUtf8("a\x1f"
                                                                                           "b\tc")};
}

void TestCatalogueFormat::split_lines_at_every_break() {
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(split_lines(text), lines);
}

void TestCatalogueFormat::decoders_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<std::optional<QString>>("text");
    const std::optional<QString> refused;
    QTest::newRow("utf-8 keeps the byte-order mark")
        << QByteArray(
               "\xef\xbb\xbf"
               "ab")
        << "utf-8" << std::optional<QString>(QChar(0xFEFF) + QString("ab"));
    // The length is given because the bytes would otherwise end at the NUL.
    QTest::newRow("utf-8 keeps a nul byte")
        << QByteArray("a\0b", 3) << "utf-8" << std::optional<QString>(QString::fromUtf8("a\0b", 3));
    // These three bytes spell U+D800, half of a surrogate pair, which UTF-8 does not allow.
    QTest::newRow("utf-8 refuses a surrogate") << QByteArray("\xed\xa0\x80") << "utf-8" << refused;
    QTest::newRow("utf-8 refuses a cut sequence") << QByteArray("\xe4\xb8") << "utf-8" << refused;
    QTest::newRow("gbk chinese") << QByteArray("\xd6\xd0\xce\xc4") << "gbk"
                                 << std::optional<QString>("中文");
    QTest::newRow("gbk 0x80 as trail byte")
        << QByteArray("\x81\x80") << "gbk" << std::optional<QString>(QString(QChar(0x4e90)));
    // Byte 0x80 is accepted as the second of a pair, as in the row above, but not on its own.
    QTest::newRow("gbk refuses a lone 0x80") << QByteArray("a\x80") << "gbk" << refused;
    QTest::newRow("gbk refuses a cut pair") << QByteArray("a\xd6") << "gbk" << refused;
    QTest::newRow("gb2312 chinese")
        << QByteArray("\xd6\xd0\xce\xc4") << "gb2312" << std::optional<QString>("中文");
    // GB2312 lead bytes start at 0xA1, so 0x81 lies outside it although it can lead a GBK pair.
    QTest::newRow("gb2312 refuses gbk-only") << QByteArray("\x81\x40") << "gb2312" << refused;
    // Latin-1 maps each byte to the code point of the same number, so it has no input to refuse.
    QTest::newRow("latin1 takes anything")
        << QByteArray("caf\xe9\xff") << "latin1"
        << std::optional<QString>(QString::fromUtf8("café\u00ff"));
}

void TestCatalogueFormat::decoders() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, encoding);
    QFETCH(std::optional<QString>, text);
    QCOMPARE(decode_as(bytes, encoding), text);
}

void TestCatalogueFormat::xor_decrypt_data() {
    const QByteArray key = "KorvelSecret14";
    const QString catalogue = QStringLiteral("====系统====\n内核=uname -r\n");
    const QString payload = QString::fromLatin1(scramble(catalogue.toUtf8(), key));
    QTest::addColumn<QString>("payload");
    QTest::addColumn<std::optional<QString>>("text");
    const std::optional<QString> refused;
    QTest::newRow("valid") << payload << std::optional<QString>(catalogue);
    // The cut at 13 falls inside a group of four characters, so groups must be counted without the
    // white space.
    QTest::newRow("line breaks and spaces skipped")
        << " " + payload.left(8) + "\r\n" + payload.mid(8, 5) + "\t" + payload.mid(13) + "\n"
        << std::optional<QString>(catalogue);
    // Two bytes encode to three characters and one =, which ends the data; the complete group
    // after it adds nothing.
    QTest::newRow("text after the padding ignored")
        << QString::fromLatin1(scramble("ab", key)) + "QUJD" << std::optional<QString>("ab");
    QTest::newRow("missing padding")
        << QString::fromLatin1(scramble("ab", key)).remove('=') << refused;
    // Three bytes fill one group of four without padding, so the added Q begins a group that is
    // not finished.
    QTest::newRow("one character over a group")
        << QString::fromLatin1(scramble("abc", key)) + "Q" << refused;
    QTest::newRow("non-ascii character") << payload.left(4) + "中" + payload.mid(4) << refused;
    // The Base64 is well formed here; the refusal comes from decoding the unscrambled bytes as
    // UTF-8.
    QTest::newRow("not utf-8 once unscrambled")
        << QString::fromLatin1(scramble("\xff\xfe", key)) << refused;
}

void TestCatalogueFormat::xor_decrypt() {
    QFETCH(QString, payload);
    QFETCH(std::optional<QString>, text);
    QStringList console;
    set_console_sink([&console](const QString& line) { console.append(line); });
    QCOMPARE(CatalogueClient::_xor_decrypt(payload, "KorvelSecret14"), text);
    // This asks whether a value is expected, not whether the text is empty. Success must be
    // silent, and a failure must write exactly one line, of which only the prefix is fixed.
    if (text) {
        QVERIFY(console.isEmpty());
    } else {
        QCOMPARE(console.size(), 1);
        QVERIFY2(console.first().startsWith("异或解密失败: "), qPrintable(console.first()));
    }
}

QTEST_GUILESS_MAIN(TestCatalogueFormat)
#include "test_catalogue_format.moc"

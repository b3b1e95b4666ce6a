/*
 * Feeds UTF-8 bytes to a Utf8Stream, either whole or in three chunks, and compares the joined text
 * with what is expected. Qt Test runs a slot once per row of the table built by the slot with the
 * same name plus "_data", and QFETCH reads that row's columns by name. A stream carries an
 * unfinished sequence from one decode call to the next, so each case starts with a new one and
 * ends by checking that pending() is 0.
 */
#include <QtTest>

#include "session/utf8_stream.h"

namespace {

const QChar kReplacement(QChar::ReplacementCharacter);

// Decodes bytes in three chunks cut at first and second.
QString _decode_in_three(Utf8Stream& stream, const QByteArray& bytes, int first, int second) {
    // Needs 0 <= first <= second <= size: a length of -1 would make mid() return the whole rest.
    // Equal cuts give an empty middle chunk, and cuts at 0 or at the size give empty outer ones.
    QString joined = stream.decode(bytes.left(first));
    joined += stream.decode(bytes.mid(first, second - first));
    joined += stream.decode(bytes.mid(second));
    return joined;
}

}  // namespace

class TestUtf8Stream : public QObject {
    Q_OBJECT

private slots:
    void character_cut_at_every_position_data();
    void character_cut_at_every_position();
    void invalid_bytes_dropped_or_replaced_data();
    void invalid_bytes_dropped_or_replaced();
    void replacement_cut_at_every_position_data();
    void replacement_cut_at_every_position();
};

void TestUtf8Stream::character_cut_at_every_position_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("two_bytes") << QStringLiteral("aé b");
    QTest::newRow("three_bytes") << QStringLiteral("x中文y");
    // Lies outside the basic plane, so its four bytes become two QChars, a surrogate pair.
    QTest::newRow("four_bytes") << QString::fromUtf8("a\xF0\x9F\x98\x80z");
}

void TestUtf8Stream::character_cut_at_every_position() {
    QFETCH(QString, text);
    const QByteArray bytes = text.toUtf8();
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        // Starting at cut keeps the chunks in order and includes empty ones. The 5 bytes of "aé b"
        // give 21 pairs; cuts 2 and 3 leave each byte of "é" in a different chunk.
        for (int second = cut; second <= bytes.size(); ++second) {
            Utf8Stream stream;
            QCOMPARE(_decode_in_three(stream, bytes, cut, second), text);
            QCOMPARE(stream.pending(), 0);
        }
    }
}

// "replaced" uses '?' for U+FFFD: one per invalid sequence (the longest start
// of a valid sequence, or one byte that starts none).
void TestUtf8Stream::invalid_bytes_dropped_or_replaced_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<QString>("replaced");
    // The literal is split because a hex escape takes every hex digit after it: "\x80b" would be
    // read as one escape.
    QTest::newRow("stray_continuation") << QByteArray(
                                               "a\x80"
                                               "b")
                                        << QStringLiteral("ab") << QStringLiteral("a?b");
    QTest::newRow("invalid_lead") << QByteArray(
                                         "a\xFF\xC0"
                                         "b")
                                  << QStringLiteral("ab") << QStringLiteral("a??b");
    QTest::newRow("cut_sequence_then_ascii") << QByteArray(
                                                    "a\xE4\xB8"
                                                    "b")
                                             << QStringLiteral("ab") << QStringLiteral("a?b");
    QTest::newRow("cut_four_byte_sequence_then_ascii")
        << QByteArray(
               "\xF0\x9F\x98"
               "z")
        << QStringLiteral("z") << QStringLiteral("?z");
    // The second E4 ends the broken sequence and also starts the next character, so it must not be
    // discarded with the first two bytes.
    QTest::newRow("cut_sequence_then_new_character")
        << QByteArray("\xE4\xB8\xE4\xB8\xAD") << QStringLiteral("中") << QStringLiteral("?中");
    // After E0 a valid second byte is A0 to BF. 80 is not, so E0 counts alone and 80 and AF are
    // strays: three marks. The next two rows work alike, with ED allowing only 80 to 9F and F4
    // only 80 to 8F.
    QTest::newRow("overlong") << QByteArray(
                                     "\xE0\x80\xAF"
                                     "c")
                              << QStringLiteral("c") << QStringLiteral("???c");
    QTest::newRow("surrogate") << QByteArray(
                                      "\xED\xA0\x80"
                                      "d")
                               << QStringLiteral("d") << QStringLiteral("???d");
    QTest::newRow("above_unicode") << QByteArray(
                                          "\xF4\x90\x80\x80"
                                          "e")
                                   << QStringLiteral("e") << QStringLiteral("????e");
    QTest::newRow("latin1_text") << QByteArray("caf\xE9 ok") << QStringLiteral("caf ok")
                                 << QStringLiteral("caf? ok");
    // The explicit size 3 is needed because a length taken from the C string would stop at the
    // NUL.
    QTest::newRow("nul_kept") << QByteArray("a\0b", 3) << QString::fromUtf8("a\0b", 3)
                              << QString::fromUtf8("a\0b", 3);
}

void TestUtf8Stream::invalid_bytes_dropped_or_replaced() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, dropped);
    QFETCH(QString, replaced);
    Utf8Stream dropping;
    QCOMPARE(dropping.decode(bytes), dropped);
    QCOMPARE(dropping.pending(), 0);
    Utf8Stream replacing(Utf8Stream::Invalid::Replace);
    // Every '?' becomes U+FFFD, so a row cannot expect a literal question mark. The copy is there
    // because replace() edits in place.
    QCOMPARE(replacing.decode(bytes), QString(replaced).replace(QLatin1Char('?'), kReplacement));
    QCOMPARE(replacing.pending(), 0);
}

// Where the chunks are cut changes nothing, in particular a broken sequence cut
// before its offending byte still gives exactly one U+FFFD.
void TestUtf8Stream::replacement_cut_at_every_position_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("valid_mixed") << QString::fromUtf8("aé中\xF0\x9F\x98\x80z").toUtf8()
                                 << QString::fromUtf8("aé中\xF0\x9F\x98\x80z");
    QTest::newRow("cut_sequence_then_ascii") << QByteArray(
                                                    "a\xE4\xB8"
                                                    "b")
                                             << QStringLiteral("a?b");
    // Cut after byte 3, the first chunk holds only an unfinished sequence; E4 in a later chunk
    // then settles it as one U+FFFD.
    QTest::newRow("cut_four_byte_then_valid")
        << QByteArray("\xF0\x9F\x98\xE4\xB8\xAD") << QStringLiteral("?中");
    QTest::newRow("invalid_between_characters")
        << QByteArray("\xE4\xB8\xAD\xFF\x80\xE6\x96\x87") << QStringLiteral("中??文");
}

void TestUtf8Stream::replacement_cut_at_every_position() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    expected.replace(QLatin1Char('?'), kReplacement);
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        for (int second = cut; second <= bytes.size(); ++second) {
            Utf8Stream stream(Utf8Stream::Invalid::Replace);
            QCOMPARE(_decode_in_three(stream, bytes, cut, second), expected);
            QCOMPARE(stream.pending(), 0);
        }
    }
}

// No application object is created. The .moc include is needed because the Q_OBJECT class is
// defined in this .cpp.
QTEST_APPLESS_MAIN(TestUtf8Stream)
#include "test_utf8_stream.moc"

#include <QtTest>

#include "session/utf8_stream.h"

class TestUtf8Stream : public QObject {
    Q_OBJECT

private slots:
    void character_cut_at_every_position_data();
    void character_cut_at_every_position();
    void invalid_bytes_are_dropped_data();
    void invalid_bytes_are_dropped();
};

void TestUtf8Stream::character_cut_at_every_position_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("two_bytes") << QStringLiteral("aé b");
    QTest::newRow("three_bytes") << QStringLiteral("x中文y");
    QTest::newRow("four_bytes") << QString::fromUtf8("a\xF0\x9F\x98\x80z");
}

void TestUtf8Stream::character_cut_at_every_position() {
    QFETCH(QString, text);
    const QByteArray bytes = text.toUtf8();
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        for (int second = cut; second <= bytes.size(); ++second) {
            Utf8Stream stream;
            QString joined = stream.decode(bytes.left(cut));
            joined += stream.decode(bytes.mid(cut, second - cut));
            joined += stream.decode(bytes.mid(second));
            QCOMPARE(joined, text);
            QCOMPARE(stream.pending(), 0);
        }
    }
}

void TestUtf8Stream::invalid_bytes_are_dropped_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("stray_continuation") << QByteArray(
                                               "a\x80"
                                               "b")
                                        << QStringLiteral("ab");
    QTest::newRow("invalid_lead") << QByteArray(
                                         "a\xFF\xC0"
                                         "b")
                                  << QStringLiteral("ab");
    QTest::newRow("cut_sequence_then_ascii") << QByteArray(
                                                    "a\xE4\xB8"
                                                    "b")
                                             << QStringLiteral("ab");
    QTest::newRow("overlong") << QByteArray(
                                     "\xE0\x80\xAF"
                                     "c")
                              << QStringLiteral("c");
    QTest::newRow("surrogate") << QByteArray(
                                      "\xED\xA0\x80"
                                      "d")
                               << QStringLiteral("d");
    QTest::newRow("above_unicode") << QByteArray(
                                          "\xF4\x90\x80\x80"
                                          "e")
                                   << QStringLiteral("e");
    QTest::newRow("nul_kept") << QByteArray("a\0b", 3) << QString::fromUtf8("a\0b", 3);
}

void TestUtf8Stream::invalid_bytes_are_dropped() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    Utf8Stream stream;
    QCOMPARE(stream.decode(bytes), expected);
    QCOMPARE(stream.pending(), 0);
}

QTEST_APPLESS_MAIN(TestUtf8Stream)
#include "test_utf8_stream.moc"

#include <QtTest>

#include "terminal/link_finder.h"

// Addresses found in a line of terminal text, as a user would mark them.
class LinkFinderTest : public QObject {
    Q_OBJECT

private slots:
    void find_data();
    void find();
    void web_addresses_data();
    void web_addresses();
};

void LinkFinderTest::find_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("links");
    QTest::newRow("sentence end") << "see https://example.com/a?b=1&c=2." << QStringList{"https://example.com/a?b=1&c=2"};
    QTest::newRow("comma and colon after") << "at http://x.org/p, or http://y.org:" << QStringList{"http://x.org/p", "http://y.org"};
    QTest::newRow("brackets of its own kept")
        << "(http://en.example.org/wiki/A_(b))" << QStringList{"http://en.example.org/wiki/A_(b)"};
    QTest::newRow("quotes and angle brackets end it")
        << "href=\"https://a.example/x\" <ftp://b.example/y>"
        << QStringList{"https://a.example/x", "ftp://b.example/y"};
    QTest::newRow("upper case scheme") << "HTTPS://EXAMPLE.COM/" << QStringList{"HTTPS://EXAMPLE.COM/"};
    QTest::newRow("ends before Chinese text")
        << QStringLiteral("访问https://example.com/下载") << QStringList{"https://example.com/"};
    QTest::newRow("scheme glued to a word") << "xhttp://example.com" << QStringList();
    QTest::newRow("nothing after the scheme") << "http:// and https:///x" << QStringList();
    QTest::newRow("other schemes are not found") << "file:///etc/passwd ssh://host" << QStringList();
    QTest::newRow("user, port and fragment")
        << "ftp://user@host.example:2121/pub/#top" << QStringList{"ftp://user@host.example:2121/pub/#top"};
}

void LinkFinderTest::find() {
    QFETCH(QString, text);
    QStringList found;
    for (const LinkFinder::Link& link : LinkFinder::find(text)) {
        QCOMPARE(text.mid(link.start, link.length), link.address);
        found << link.address;
    }
    QTEST(found, "links");
}

void LinkFinderTest::web_addresses_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("web");
    QTest::newRow("https") << "https://example.com" << true;
    QTest::newRow("ftp upper case") << "FTP://example.com" << true;
    QTest::newRow("file") << "file:///etc/hosts" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("no scheme") << "example.com" << false;
}

void LinkFinderTest::web_addresses() {
    QFETCH(QString, address);
    QTEST(LinkFinder::is_web_address(address), "web");
}

QTEST_MAIN(LinkFinderTest)
#include "test_link_finder.moc"

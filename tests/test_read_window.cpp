#include <QtTest>
#include <algorithm>
#include <queue>
#include <vector>

#include "session/read_window.h"

namespace {

// A download over a link of the given bandwidth and round trip, simulated:
// requests go out whenever the window has room, the server answers each at
// once, and the replies share the link one after another. Returns the window
// after simulated_s seconds.
qint64 _simulate(double bytes_per_s, double rtt_s, double simulated_s, ReadWindow* window) {
    const qint64 one_way = static_cast<qint64>(rtt_s / 2 * 1e9);
    const qint64 per_reply = static_cast<qint64>(ReadWindow::kRequestSize / bytes_per_s * 1e9);
    std::priority_queue<std::pair<qint64, qint64>, std::vector<std::pair<qint64, qint64>>,
                        std::greater<>>
        arrivals;  // (reply arrival, request sent)
    qint64 now = 0;
    qint64 link_free = 0;
    qint64 in_flight = 0;
    const qint64 end = static_cast<qint64>(simulated_s * 1e9);
    while (now < end) {
        while (in_flight + ReadWindow::kRequestSize <= window->bytes()) {
            const qint64 at_server = now + one_way;
            const qint64 sent_back = std::max(at_server, link_free) + per_reply;
            link_free = sent_back;
            arrivals.emplace(sent_back + one_way, now);
            in_flight += ReadWindow::kRequestSize;
        }
        const auto reply = arrivals.top();
        arrivals.pop();
        now = reply.first;
        in_flight -= ReadWindow::kRequestSize;
        window->on_reply(reply.second, now, ReadWindow::kRequestSize);
    }
    return window->bytes();
}

}  // namespace

class TestReadWindow : public QObject {
    Q_OBJECT

private slots:
    void grows_to_the_link_data();
    void grows_to_the_link();
    void starts_at_the_initial_window();
};

void TestReadWindow::grows_to_the_link_data() {
    QTest::addColumn<double>("mbit");
    QTest::addColumn<double>("rtt_ms");
    QTest::addColumn<qint64>("at_least");
    QTest::addColumn<qint64>("at_most");
    const qint64 initial = ReadWindow::kInitialBytes;
    const qint64 cap = ReadWindow::kMaxBytes;
    // bandwidth × round trip: 0.6 MB, 0.5 MB (below the initial window), 6.25 MB,
    // 25 MB (above the cap), and a loopback-like link.
    QTest::newRow("100 Mbit/s, 50 ms") << 100.0 << 50.0 << initial << initial * 2;
    QTest::newRow("20 Mbit/s, 200 ms") << 20.0 << 200.0 << initial << initial * 2;
    QTest::newRow("1 Gbit/s, 50 ms") << 1000.0 << 50.0 << qint64(6250000) << qint64(4 * 6250000);
    QTest::newRow("1 Gbit/s, 200 ms, capped") << 1000.0 << 200.0 << cap << cap;
    QTest::newRow("loopback") << 8000.0 << 0.1 << initial << initial;
}

void TestReadWindow::grows_to_the_link() {
    QFETCH(double, mbit);
    QFETCH(double, rtt_ms);
    QFETCH(qint64, at_least);
    QFETCH(qint64, at_most);
    ReadWindow window;
    const qint64 bytes = _simulate(mbit * 1e6 / 8, rtt_ms / 1e3, 10.0, &window);
    QVERIFY2(bytes >= at_least && bytes <= at_most, qPrintable(QString::number(bytes)));
    QCOMPARE(bytes % ReadWindow::kRequestSize, qint64(0));
    QCOMPARE(window.requests(), static_cast<int>(bytes / ReadWindow::kRequestSize));
}

void TestReadWindow::starts_at_the_initial_window() {
    ReadWindow window;
    QCOMPARE(window.bytes(), ReadWindow::kInitialBytes);
    QCOMPARE(window.requests(), 16);
    QCOMPARE(window.min_rtt_ns(), qint64(-1));
    // One reply alone measures no bandwidth yet.
    window.on_reply(0, 50000000, ReadWindow::kRequestSize);
    QCOMPARE(window.bytes(), ReadWindow::kInitialBytes);
    QCOMPARE(window.min_rtt_ns(), qint64(50000000));
}

QTEST_GUILESS_MAIN(TestReadWindow)
#include "test_read_window.moc"

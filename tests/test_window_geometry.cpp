/*
 * Checks fit_window row by row: given a wanted rectangle, a screen's available area and a minimum
 * size of 800 x 500, it must return the rectangle in "placed".
 */
#include <QtTest>

#include "app/window_geometry.h"

// Where the main window goes on screens of common sizes. The window asks for
// 1200 x 600, centred across its screen, 200 px from the top.
class WindowGeometryTest : public QObject {
    Q_OBJECT

private slots:
    void fit_data();
    void fit();
};

void WindowGeometryTest::fit_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("wanted");
    QTest::addColumn<QRect>("placed");
    QTest::newRow("full HD: as asked")
        << QRect(0, 0, 1920, 1040) << QRect(360, 200, 1200, 600) << QRect(360, 200, 1200, 600);
    // 200 + 600 passes the bottom edge at 768, so y becomes 768 - 600 = 168.
    QTest::newRow("1366x768 laptop: moved up")
        << QRect(0, 0, 1366, 768) << QRect(83, 200, 1200, 600) << QRect(83, 168, 1200, 600);
    QTest::newRow("1366x768 with a bottom panel")
        << QRect(0, 0, 1366, 728) << QRect(83, 200, 1200, 600) << QRect(83, 128, 1200, 600);
    QTest::newRow("panel on top")
        << QRect(0, 40, 1366, 728) << QRect(83, 200, 1200, 600) << QRect(83, 168, 1200, 600);
    QTest::newRow("1024x600 netbook: shrunk to the area")
        << QRect(0, 0, 1024, 576) << QRect(-88, 200, 1200, 600) << QRect(0, 0, 1024, 576);
    // The minimum wins over the area, so 160 px on the right and 20 px at the bottom stay outside.
    QTest::newRow("below the minimum: the minimum, its top left shown")
        << QRect(0, 0, 640, 480) << QRect(-280, 200, 1200, 600) << QRect(0, 0, 800, 500);
    QTest::newRow("second screen to the right")
        << QRect(1920, 0, 1366, 728) << QRect(2003, 200, 1200, 600) << QRect(2003, 128, 1200, 600);
}

void WindowGeometryTest::fit() {
    QFETCH(QRect, available);
    QFETCH(QRect, wanted);
    // Both rectangles have the same type, so swapping them would still compile. QTEST compares the
    // result with the named column.
    QTEST(fit_window(wanted, available, QSize(800, 500)), "placed");
}

QTEST_MAIN(WindowGeometryTest)
#include "test_window_geometry.moc"

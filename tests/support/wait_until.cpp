#include "support/wait_until.h"

#include <QElapsedTimer>

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        const qint64 left = timeout_ms - clock.elapsed();
        if (left <= 0) return false;
        QTest::qWait(static_cast<int>(qMin<qint64>(10, left)));
    }
    return true;
}

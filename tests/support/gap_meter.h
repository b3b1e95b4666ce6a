#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// The longest time the window thread went without turning its event loop,
// measured with a fine timer while the meter lives.
class GapMeter : public QObject {
public:
    GapMeter();
    qint64 largest_ms() const;

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_largest = 0;
};

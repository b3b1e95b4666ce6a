#pragma once

#include <QtTest>
#include <functional>

// Turns the event loop until condition() holds or timeout_ms of wall-clock
// time have gone; true if it held. The condition is asked every ten
// milliseconds or so, so keep it cheap. (QTRY_VERIFY_WITH_TIMEOUT and its
// kind count turns of the loop instead: a slow condition stretches them far
// past their time-out.)
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

// QVERIFY of expr once it holds or timeout_ms have gone.
#define WAIT_VERIFY(expr, timeout_ms)                                                     \
    do {                                                                                  \
        if (!wait_until([&]() -> bool { return static_cast<bool>(expr); }, (timeout_ms))) \
            QVERIFY2(expr, "not within " #timeout_ms " ms");                              \
    } while (false)

// QVERIFY2 of expr, with message, once it holds or timeout_ms have gone.
#define WAIT_VERIFY2(expr, message, timeout_ms)                                           \
    do {                                                                                  \
        if (!wait_until([&]() -> bool { return static_cast<bool>(expr); }, (timeout_ms))) \
            QVERIFY2(expr, message);                                                      \
    } while (false)

// QCOMPARE of actual and expected once they are equal or timeout_ms have gone.
#define WAIT_COMPARE(actual, expected, timeout_ms)                                  \
    do {                                                                            \
        wait_until([&]() -> bool { return (actual) == (expected); }, (timeout_ms)); \
        QCOMPARE(actual, expected);                                                 \
    } while (false)

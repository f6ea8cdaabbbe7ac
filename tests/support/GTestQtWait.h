#pragma once
// QtTest's checking macros as GoogleTest checks. QtTest reports a failed
// QVERIFY/QCOMPARE/QTRY_* to a QtTest run, which these GoogleTest programs
// do not have: the failure is dropped and the macro only leaves the test
// body, so the test passes. Included after <QTest>, the same names fail the
// test; the waits stay bounded by their time-outs.

#include <QTest>
#include <gtest/gtest.h>

#undef QVERIFY
#undef QVERIFY2
#undef QCOMPARE
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_VERIFY_WITH_TIMEOUT
#undef QTRY_VERIFY2_WITH_TIMEOUT
#undef QTRY_COMPARE
#undef QTRY_COMPARE_WITH_TIMEOUT

#define QVERIFY(expr) ASSERT_TRUE(static_cast<bool>(expr)) << #expr
#define QVERIFY2(expr, message) ASSERT_TRUE(static_cast<bool>(expr)) << #expr << ": " << (message)
#define QCOMPARE(actual, expected) ASSERT_TRUE((actual) == (expected)) << #actual " == " #expected

#define QTRY_VERIFY_WITH_TIMEOUT(expr, timeout) \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(expr); }, timeout)) \
        << "still not true after " << (timeout) << " ms: " #expr
#define QTRY_VERIFY2_WITH_TIMEOUT(expr, message, timeout) \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(expr); }, timeout)) \
        << "still not true after " << (timeout) << " ms: " #expr ": " << (message)
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, 5000)
#define QTRY_VERIFY2(expr, message) QTRY_VERIFY2_WITH_TIMEOUT(expr, message, 5000)
#define QTRY_COMPARE_WITH_TIMEOUT(actual, expected, timeout) \
    QTRY_VERIFY_WITH_TIMEOUT((actual) == (expected), timeout)
#define QTRY_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, 5000)

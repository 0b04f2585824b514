#pragma once

#include <QByteArray>
#include <QTest>

#include <climits>
#include <cmath>

// One time scale for every wait bound of the tests: a wait ends as soon as its condition holds, so
// a bound only matters when things are slow, and then it grows with KAVRO_TEST_TIME_SCALE rather
// than with a constant picked per test. scripts/test.sh raises the factor for the sanitizer build;
// a busy or slow machine raises it further. ctest's time limits follow the same factor
// (cmake/test-time-limits). A test waits for an event (QSignalSpy::wait, waitUntil), not for a
// while; only an absence that no later event can show takes a quietPeriod.
namespace lab {

// KAVRO_TEST_TIME_SCALE: a positive decimal number such as 3 or 1.5; 1 when unset.
inline double timeScale()
{
    static const double scale = [] {
        const QByteArray text = qgetenv("KAVRO_TEST_TIME_SCALE").trimmed();
        if (text.isEmpty())
            return 1.0;
        bool ok = !text.startsWith('.') && !text.endsWith('.') && text.count('.') <= 1;
        for (const char c : text)
            ok = ok && ((c >= '0' && c <= '9') || c == '.');
        const double value = ok ? text.toDouble(&ok) : 0.0;
        if (!ok || !(value > 0.0))
            qFatal("KAVRO_TEST_TIME_SCALE must be a positive decimal number, not \"%s\"", text.constData());
        return value;
    }();
    return scale;
}

// A wait bound of ms milliseconds, scaled for this run.
inline int scaledMs(int ms)
{
    const double scaled = std::ceil(ms * timeScale());
    return scaled >= double(INT_MAX) ? INT_MAX : qMax(1, int(scaled));
}

// Serves events until `done` holds, for at most the scaled bound; true when it holds. The one
// polling wait of the tests: where the code emits a signal, QSignalSpy::wait is better still.
template <typename Predicate>
bool waitUntil(Predicate done, int boundMs = 5000)
{
    return QTest::qWaitFor(done, scaledMs(boundMs));
}

// Serves events for a scaled while in which something must not happen. Only for an absence that
// no later event can show: say at the call why.
inline void quietPeriod(int ms)
{
    QTest::qWait(scaledMs(ms));
}

} // namespace lab

// QtTest's own default bound of five seconds, scaled like every other.
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, lab::scaledMs(5000))
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression)                                                    \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, lab::scaledMs(5000))
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, lab::scaledMs(5000))

/*
 * Implements the timer interface with QTimer: the source creates wrapper objects that belong to
 * the given parent, and each passes its inner timer's timeout on as its own signal.
 */
#include "TimerSource.h"

#include <QTimer>

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(QObject* parent, bool singleShot, TimerSource::Precision precision)
        : Timer(parent)
    {
        timer.setSingleShot(singleShot);
        // Qt keeps very coarse timers only to full seconds, so this suits long waits.
        if (precision == TimerSource::Precision::Coarse)
            timer.setTimerType(Qt::VeryCoarseTimer);
        connect(&timer, &QTimer::timeout, this, &Timer::timeout);
    }

    void start(int ms) override { timer.start(ms); }
    void stop() override { timer.stop(); }
    bool isActive() const override { return timer.isActive(); }

private:
    QTimer timer;
};

class QtTimerSource final : public TimerSource {
public:
    Timer* create(QObject* parent, bool singleShot, Precision precision) override
    {
        return new QtTimer(parent, singleShot, precision);
    }
};

} // namespace

TimerSource& TimerSource::system()
{
    static QtTimerSource source;
    return source;
}

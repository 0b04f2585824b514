/*
 * Runs timers on a clock that moves only by hand. Each timer turns its interval into a due time
 * read from the source's clock, and `advance` steps that clock from one due time to the next,
 * emitting `timeout` synchronously. The timers refer back to the source, so it must outlive every
 * `start`; the source itself never deletes them.
 */
#pragma once

#include "TimerSource.h"

#include <QList>
#include <QPointer>

#include <limits>

// Timers that run only when the test moves time forward with `advance`, firing in the order of
// their due times; a repeating timer fires once per period passed.
class ManualTimerSource : public TimerSource {
public:
    class ManualTimer : public Timer {
    public:
        ManualTimer(ManualTimerSource& source, QObject* parent, bool singleShot)
            : Timer(parent)
            , source(source)
            , singleShot(singleShot)
        {
        }

        void start(int ms) override
        {
            interval = ms;
            due = source.now + ms;
            active = true;
        }
        void stop() override { active = false; }
        bool isActive() const override { return active; }

        ManualTimerSource& source;
        bool singleShot;
        bool active = false;
        qint64 interval = 0;
        qint64 due = 0;
    };

    Timer* create(QObject* parent, bool singleShot, Precision) override
    {
        auto* timer = new ManualTimer(*this, parent, singleShot);
        timers.append(timer);
        return timer;
    }

    void advance(qint64 ms)
    {
        const qint64 target = now + ms;
        // The search starts afresh after every firing, because a handler may start, stop, create
        // or delete timers. Deleted ones read as null through QPointer and are skipped.
        for (;;) {
            ManualTimer* next = nullptr;
            for (const QPointer<ManualTimer>& timer : std::as_const(timers)) {
                if (timer && timer->active && timer->due <= target && (!next || timer->due < next->due))
                    next = timer;
            }
            if (!next)
                break;
            // The clock stands at the due time while the handler runs, so a timer started there
            // counts from that moment, not from `target`.
            now = next->due;
            if (next->singleShot)
                next->active = false;
            else
                next->due += std::max<qint64>(next->interval, 1);
            emit next->timeout();
        }
        now = target;
    }

    qint64 now = 0;

private:
    QList<QPointer<ManualTimer>> timers;
};

#pragma once

#include <QObject>

// A one-shot or repeating timer as the UTM dialogue and its connection use it. Behind an
// interface so that tests can drive time by hand instead of waiting for it.
class Timer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

signals:
    void timeout();
};

// Makes timers; `system()` gives Qt's. A timer is a child of the given parent.
class TimerSource {
public:
    enum class Precision { Normal, Coarse };

    virtual ~TimerSource() = default;
    virtual Timer* create(QObject* parent, bool singleShot, Precision precision = Precision::Normal) = 0;

    static TimerSource& system();
};

#pragma once

#include "ResultRelay.h"
#include "TopicRequest.h"
#include "ZtnaHandlerInterface.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariant>
#include <QObject>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace Ztna {

// The given collector, owned from now on, or the platform's own when none is given. Shared, so
// that a running task keeps it alive after its handler is gone.
template <typename Default, typename Collector>
std::shared_ptr<Collector> ownedCollector(Collector* given)
{
    return std::shared_ptr<Collector>(given ? given : new Default);
}

// What every topic handler shares: its flags and the hand-off of a collection to the global pool.
// Handler is the derived class, which declares the `collected(uuid, jVal)` signal itself; this base
// adds nothing to its meta-object.
template <typename Handler>
class TopicHandler : public QObject, public ZtnaHandlerInterface {
public:
    int flagsValue() const override { return flags; }
    void resetFlags() override { flags = 0; }

protected:
    explicit TopicHandler(QObject* parent)
        : QObject(parent)
        , relay(std::make_shared<ResultRelay>([this](const QUuid& uuid, const QJsonValue& value) {
            emit handler()->collected(uuid, value);
            // The relay holds this handler alive while it delivers, so the call is safely queued.
            QMetaObject::invokeMethod(this, [this] { onRunFinished(); }, Qt::QueuedConnection);
        }))
    {
    }

    // Tasks may still run; from now on their sections go nowhere. Each handler calls this first
    // thing in its own destructor: a delivery must never reach a half-destroyed handler.
    void stopDeliveries() { relay->detach(); }
    ~TopicHandler() override { stopDeliveries(); }

    // Forgets the previous request, then wants the table's tests that this one names.
    void readWantedTests(const QJsonObject& request, const TestTable& table)
    {
        resetFlags();
        flags = wantedTests(request, table);
    }

    // Forgets the previous request, then, for a topic with one test that needs items under
    // listKey, hands the request's items to takeItems; the test stays wanted only when that left
    // the requested list (the handler's own field) with at least one item.
    void readWantedTestWithItems(const QJsonObject& request, const TestTable& table, const QString& listKey,
        void (Handler::*takeItems)(const QList<QVariant>&), const QList<QString>& requested)
    {
        resetFlags();
        flags = wantedTestWithItems(request, table, listKey, [this, takeItems, &requested](const QList<QVariant>& items) {
            (handler()->*takeItems)(items);
            return !requested.isEmpty();
        });
    }

    // With no test wanted, answers Null at once in the caller's thread. Otherwise runs work() on
    // the global pool and delivers its section tagged with uuid; the work must own copies of
    // everything it reads, since a new request may reset the handler meanwhile. While a run of
    // this topic is still pending, the new one waits for it, replacing any other that waits, so a
    // topic never holds more than one pool thread however often it is asked.
    template <typename Work>
    void collectOnPool(const QUuid& uuid, Work&& work)
    {
        if (flags == 0) {
            emit handler()->collected(uuid, QJsonValue(QJsonValue::Null));
            return;
        }
        PendingRun run{uuid, std::function<QJsonValue()>(std::forward<Work>(work))};
        if (runPending) {
            waiting = std::move(run);
            return;
        }
        startOnPool(std::move(run));
    }

    int flags = 0;

private:
    struct PendingRun {
        QUuid uuid;
        std::function<QJsonValue()> work;
    };

    void startOnPool(PendingRun run)
    {
        runPending = true;
        (void)QtConcurrent::run(QThreadPool::globalInstance(),
            [relay = relay, run = std::move(run)]() { relay->deliver(run.uuid, run.work()); });
    }

    // In the handler's thread, after a run delivered its section.
    void onRunFinished()
    {
        runPending = false;
        if (!waiting)
            return;
        PendingRun next = std::move(*waiting);
        waiting.reset();
        startOnPool(std::move(next));
    }

    Handler* handler() { return static_cast<Handler*>(this); }

    std::shared_ptr<ResultRelay> relay;
    bool runPending = false;
    std::optional<PendingRun> waiting;
};

} // namespace Ztna

#pragma once

#include <QJsonValue>
#include <QMutex>
#include <QUuid>
#include <functional>

namespace Ztna {

// Carries a pool task's section back to its handler. A task may outlive the handler: the
// handler detaches the relay when it is destroyed, and from then on deliveries go nowhere.
// Detaching waits for a delivery in progress, so a handler is never signalled while it dies.
class ResultRelay {
public:
    using Target = std::function<void(const QUuid& uuid, const QJsonValue& value)>;

    explicit ResultRelay(Target target);

    void deliver(const QUuid& uuid, const QJsonValue& value);
    void detach();

private:
    QMutex mutex;
    Target target;
};

} // namespace Ztna

/*
 * One mutex covers both clearing the target and calling it, so the target must not call back into
 * this relay.
 */
#include "ResultRelay.h"

#include <QMutexLocker>

namespace Ztna {

ResultRelay::ResultRelay(Target target)
    : target(std::move(target))
{
}

void ResultRelay::deliver(const QUuid& uuid, const QJsonValue& value)
{
    QMutexLocker lock(&mutex);
    if (target)
        target(uuid, value);
}

void ResultRelay::detach()
{
    QMutexLocker lock(&mutex);
    target = nullptr;
}

} // namespace Ztna

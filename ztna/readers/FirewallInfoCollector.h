#pragma once

#include "PostureRecords.h"

#include <QList>
#include <QSharedPointer>

namespace Ztna {

class FirewallInfoCollectorBase {
public:
    virtual ~FirewallInfoCollectorBase() = default;
    virtual void collectFWInfo(QList<QSharedPointer<FWInfo>>& list) = 0;
};

// Knows no firewall product: reports none, and says so in the log on every call.
class FirewallInfoCollector : public FirewallInfoCollectorBase {
public:
    void collectFWInfo(QList<QSharedPointer<FWInfo>>& list) override;
};

} // namespace Ztna

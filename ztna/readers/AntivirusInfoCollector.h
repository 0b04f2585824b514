#pragma once

#include "PostureRecords.h"

#include <QList>
#include <QSharedPointer>

namespace Ztna {

class AntivirusInfoCollectorBase {
public:
    virtual ~AntivirusInfoCollectorBase() = default;
    // Appends the products found; does not clear the list first.
    virtual void collectAvInfo(QList<QSharedPointer<AVInfo>>& list) = 0;
};

// Knows Kaspersky and Dr.Web, at their installed paths; Kaspersky comes first.
class AntivirusInfoCollector : public AntivirusInfoCollectorBase {
public:
    void collectAvInfo(QList<QSharedPointer<AVInfo>>& list) override;
};

} // namespace Ztna

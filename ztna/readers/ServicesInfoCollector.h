#pragma once

#include "PostureRecords.h"

#include <QList>
#include <QString>

namespace Ztna {

// Running services: none are reported on this platform, whatever is requested.
class ServicesInfoCollector {
public:
    virtual ~ServicesInfoCollector() = default;
    virtual void collectRunningServicesInfo(ServicesInfo& info, const QList<QString>& requested);
};

} // namespace Ztna

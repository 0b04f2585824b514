/*
 * Empties the caller's service list without looking at the requested names.
 */
#include "ServicesInfoCollector.h"

namespace Ztna {

void ServicesInfoCollector::collectRunningServicesInfo(ServicesInfo& info, const QList<QString>& requested)
{
    info.runningServices.clear();
}

} // namespace Ztna

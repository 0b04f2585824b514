/*
 * Logs a warning and leaves the list untouched, so entries already in it stay.
 */
#include "FirewallInfoCollector.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(ZtnaFirewallHelper, "Ztna_FirewallHelper", QtDebugMsg)

namespace Ztna {

void FirewallInfoCollector::collectFWInfo(QList<QSharedPointer<FWInfo>>& list)
{
    qCWarning(ZtnaFirewallHelper) << "FirewallInfoCollector::collectFWInfo not implemented";
}

} // namespace Ztna

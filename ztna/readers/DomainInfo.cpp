/*
 * Supplies the local host name through QSysInfo, on demand and without caching.
 */
#include "DomainInfo.h"

#include <QLoggingCategory>
#include <QSysInfo>

Q_LOGGING_CATEGORY(Ztna_DomainHelper, "Ztna_DomainHelper", QtDebugMsg)

namespace Ztna {

QString DomainInfo::getDomainName()
{
    return QSysInfo::machineHostName();
}

} // namespace Ztna

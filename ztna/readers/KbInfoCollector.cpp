/*
 * Empties the caller's update list, discarding whatever it held before.
 */
#include "KbInfoCollector.h"

namespace Ztna {

void KbInfoCollector::collectKbInfo(KBInfo& info)
{
    info.installedKbs.clear();
}

} // namespace Ztna

#pragma once

#include "PostureRecords.h"

namespace Ztna {

// Installed updates: none are known on this platform.
class KbInfoCollector {
public:
    virtual ~KbInfoCollector() = default;
    virtual void collectKbInfo(KBInfo& info);
};

} // namespace Ztna

#pragma once

#include <QString>

namespace Ztna {

class DomainInfo {
public:
    // The machine's host name as the system knows it.
    static QString getDomainName();
};

} // namespace Ztna

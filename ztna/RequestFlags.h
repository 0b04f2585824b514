#pragma once

#include <QMetaType>

namespace Ztna {

// The sections of a posture report, one bit each.
enum RequestFlagsEnum : int {
    OperationSystem = 1,
    KbList = 2,
    RegKeyList = 4,
    Antivirus = 8,
    Firewall = 16,
    ProcList = 32,
    ServiceList = 64,
    NodeName = 128,
};

} // namespace Ztna

Q_DECLARE_METATYPE(Ztna::RequestFlagsEnum)

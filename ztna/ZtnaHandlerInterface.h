#pragma once

#include <QJsonObject>
#include <QObject>
#include <QUuid>

namespace Ztna {

// What the coordinator and each topic handler offer: read a request, then collect its answer.
class ZtnaHandlerInterface {
public:
    virtual void updateFlags(const QJsonObject& request) = 0;
    virtual int flagsValue() const = 0;
    virtual void resetFlags() = 0;
    // Returns at once; the answer arrives through the implementer's `collected` signal.
    virtual void collect(const QUuid& uuid) = 0;
    virtual ~ZtnaHandlerInterface() = default;
};

} // namespace Ztna

Q_DECLARE_INTERFACE(Ztna::ZtnaHandlerInterface, "ZtnaHandlerInterface")

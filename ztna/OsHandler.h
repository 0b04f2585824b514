#pragma once

#include "ResultRelay.h"
#include "ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <QObject>
#include <memory>

namespace Ztna {

// The "operation_system" section: the system's type, its version and the host's domain.
class OsHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    explicit OsHandler(QObject* parent = nullptr);
    ~OsHandler() override;

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& uuid) override;
    void resetFlags() override;

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    int flags = 0;
    std::shared_ptr<ResultRelay> relay;
};

} // namespace Ztna

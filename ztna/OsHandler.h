#pragma once

#include "TopicHandler.h"

#include <QJsonValue>
#include <QObject>

namespace Ztna {

// The "operation_system" section: the system's type, its version and the host's domain.
class OsHandler : public TopicHandler<OsHandler> {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    explicit OsHandler(QObject* parent = nullptr);
    ~OsHandler() override { stopDeliveries(); }

    void updateFlags(const QJsonObject& request) override;
    void collect(const QUuid& uuid) override;

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);
};

} // namespace Ztna

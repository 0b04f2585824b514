#pragma once

#include "ServicesInfoCollector.h"
#include "TopicHandler.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

namespace Ztna {

// The "service_list" section: which of the requested services run.
class ServicesHandler : public TopicHandler<ServicesHandler> {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    // Takes ownership of the collector; with none, uses the platform's own.
    explicit ServicesHandler(ServicesInfoCollector* collector = nullptr, QObject* parent = nullptr);
    ~ServicesHandler() override { stopDeliveries(); }

    void updateFlags(const QJsonObject& request) override;
    void collect(const QUuid& uuid) override;
    void resetFlags() override;

    void updateRequestedServicesList(const QList<QVariant>& list);

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    // Shared with the tasks still running, which may outlive the handler.
    std::shared_ptr<ServicesInfoCollector> collector;
    QList<QString> requestedServicesList;
};

} // namespace Ztna

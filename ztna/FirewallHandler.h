#pragma once

#include "FirewallInfoCollector.h"
#include "TopicHandler.h"

#include <QJsonValue>
#include <QObject>
#include <memory>

namespace Ztna {

// The "firewall" section: one object per firewall product found.
class FirewallHandler : public TopicHandler<FirewallHandler> {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    // Takes ownership of the collector; with none, uses the platform's own.
    explicit FirewallHandler(FirewallInfoCollectorBase* collector = nullptr, QObject* parent = nullptr);
    ~FirewallHandler() override { stopDeliveries(); }

    void updateFlags(const QJsonObject& request) override;
    void collect(const QUuid& uuid) override;

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    // Shared with the tasks still running, which may outlive the handler.
    std::shared_ptr<FirewallInfoCollectorBase> collector;
};

} // namespace Ztna

#pragma once

#include "FirewallInfoCollector.h"
#include "ResultRelay.h"
#include "ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <QObject>
#include <memory>

namespace Ztna {

// The "firewall" section: one object per firewall product found.
class FirewallHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    // Takes ownership of the collector; with none, uses the platform's own.
    explicit FirewallHandler(FirewallInfoCollectorBase* collector = nullptr, QObject* parent = nullptr);
    ~FirewallHandler() override;

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& uuid) override;
    void resetFlags() override;

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    int flags = 0;
    // Shared with the tasks still running, which may outlive the handler.
    std::shared_ptr<FirewallInfoCollectorBase> collector;
    std::shared_ptr<ResultRelay> relay;
};

} // namespace Ztna

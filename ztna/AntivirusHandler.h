#pragma once

#include "AntivirusInfoCollector.h"
#include "TopicHandler.h"

#include <QJsonValue>
#include <QObject>
#include <memory>

namespace Ztna {

// The "antivirus" section: one object per antivirus product found.
class AntivirusHandler : public TopicHandler<AntivirusHandler> {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    // Takes ownership of the collector; with none, uses the platform's own.
    explicit AntivirusHandler(AntivirusInfoCollectorBase* collector = nullptr, QObject* parent = nullptr);
    ~AntivirusHandler() override { stopDeliveries(); }

    void updateFlags(const QJsonObject& request) override;
    void collect(const QUuid& uuid) override;

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    // Shared with the tasks still running, which may outlive the handler.
    std::shared_ptr<AntivirusInfoCollectorBase> collector;
};

} // namespace Ztna

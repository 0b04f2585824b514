#pragma once

#include "AntivirusInfoCollector.h"
#include "ResultRelay.h"
#include "ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <QObject>
#include <memory>

namespace Ztna {

// The "antivirus" section: one object per antivirus product found.
class AntivirusHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    // Takes ownership of the collector; with none, uses the platform's own.
    explicit AntivirusHandler(AntivirusInfoCollectorBase* collector = nullptr, QObject* parent = nullptr);
    ~AntivirusHandler() override;

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& uuid) override;
    void resetFlags() override;

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    int flags = 0;
    // Shared with the tasks still running, which may outlive the handler.
    std::shared_ptr<AntivirusInfoCollectorBase> collector;
    std::shared_ptr<ResultRelay> relay;
};

} // namespace Ztna

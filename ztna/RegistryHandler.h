#pragma once

#include "TopicHandler.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

namespace Ztna {

// The "reg_key_list" section. This platform has no registry, so the section is never wanted.
class RegistryHandler : public TopicHandler<RegistryHandler> {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    explicit RegistryHandler(QObject* parent = nullptr);
    ~RegistryHandler() override { stopDeliveries(); }

    void updateFlags(const QJsonObject& request) override;
    void collect(const QUuid& uuid) override;

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    // Stays empty here: there are no registry keys to read.
    QList<QString> requestRegistryList;
};

} // namespace Ztna

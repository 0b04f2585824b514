#pragma once

#include "ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

namespace Ztna {

// The "reg_key_list" section. This platform has no registry, so the section is never wanted.
class RegistryHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    explicit RegistryHandler(QObject* parent = nullptr);

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& uuid) override;
    void resetFlags() override;

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    int flags = 0;
    // Stays empty here: there are no registry keys to read.
    QList<QString> requestRegistryList;
};

} // namespace Ztna

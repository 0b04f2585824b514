#pragma once

#include "TopicHandler.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

namespace Ztna {

// The requested names, in their order, of the processes that run. A name whose lookup fails is
// logged and counts as not running.
QList<QString> collectProcessList(const QList<QString>& requested);

// The "proc_list" section: which of the requested processes run.
class ProcessHandler : public TopicHandler<ProcessHandler> {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    explicit ProcessHandler(QObject* parent = nullptr);
    ~ProcessHandler() override { stopDeliveries(); }

    void updateFlags(const QJsonObject& request) override;
    void collect(const QUuid& uuid) override;
    void resetFlags() override;

    void updateRequestProcessList(const QList<QVariant>& list);

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    QList<QString> requestProcessList;
};

} // namespace Ztna

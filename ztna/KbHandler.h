#pragma once

#include "KbInfoCollector.h"
#include "TopicHandler.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

namespace Ztna {

// The requested entries that occur in the installed list (exactly), in requested order.
QList<QString> collectKbList(const QList<QString>& requested, const QList<QString>& installed);

// The "kb_list" section: which of the requested updates are installed.
class KbHandler : public TopicHandler<KbHandler> {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    // Takes ownership of the collector; with none, uses the platform's own.
    explicit KbHandler(KbInfoCollector* collector = nullptr, QObject* parent = nullptr);
    ~KbHandler() override { stopDeliveries(); }

    void updateFlags(const QJsonObject& request) override;
    void collect(const QUuid& uuid) override;
    void resetFlags() override;

    void updateRequestedKbList(const QList<QVariant>& list);

signals:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    // Shared with the tasks still running, which may outlive the handler.
    std::shared_ptr<KbInfoCollector> collector;
    QList<QString> requestedKbList;
};

} // namespace Ztna

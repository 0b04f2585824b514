#pragma once

#include "AntivirusHandler.h"
#include "FirewallHandler.h"
#include "KbHandler.h"
#include "OsHandler.h"
#include "ProcessHandler.h"
#include "RegistryHandler.h"
#include "RequestFlags.h"
#include "ServicesHandler.h"
#include "ZtnaHandlerInterface.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QTimer>
#include <QUuid>
#include <array>
#include <utility>

namespace Ztna {

// Answers the UTM's posture requests: turns a "ztna" request into the sections it needs, has the
// topic handlers gather them on the global thread pool, and emits the report once it is complete
// (again every "period" minutes when the request asks for it). Lives on one thread and needs no
// lock: results of replaced collections are told apart by their identifier.
class ZtnaHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)

public:
    explicit ZtnaHandler(QObject* parent = nullptr);

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& uuid) override;
    void resetFlags() override;

    bool isValidRequest(const QJsonObject& request) const;
    // The reporting period in milliseconds; 0 or less means one report per request.
    int period() const;
    void updateAllRequestFlags(const QJsonObject& request);

signals:
    // A finished report; always a JSON object.
    void collected(const QJsonValue& jVal);

private slots:
    void insertToReply(const QUuid& uuid, Ztna::RequestFlagsEnum flag, const QJsonValue& jVal);

private:
    // The topic handlers with their report bits, in the order they are asked.
    using TopicHandler = std::pair<ZtnaHandlerInterface*, RequestFlagsEnum>;
    std::array<TopicHandler, 7> topicHandlers();

    void onPeriodTimeout();
    void readPeriod(const QJsonObject& request);

    int flags = 0;
    OsHandler osHandler;
    ProcessHandler processHandler;
    KbHandler kbHandler;
    ServicesHandler servicesHandler;
    AntivirusHandler antivirusHandler;
    FirewallHandler firewallHandler;
    RegistryHandler registryHandler;
    QUuid currentUuid;
    QJsonObject reply;
    QTimer periodTimer;
    int periodMs = -1;
    int receivedFlags = 0;
    QByteArray lastReplyHash;
};

} // namespace Ztna

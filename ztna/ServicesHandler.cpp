#include "ServicesHandler.h"

#include "TopicRequest.h"

#include <QJsonArray>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(ZtnaServicesHandler, "Ztna_ServicesHandler", QtDebugMsg)

namespace Ztna {

namespace {
constexpr int servicesTest = 1;
const TestTable servicesTests = {{servicesTest, QStringLiteral("services")}};
const QString serviceListKey = QStringLiteral("service_list");
} // namespace

ServicesHandler::ServicesHandler(ServicesInfoCollector* collector, QObject* parent)
    : QObject(parent)
    , collector(collector ? collector : new ServicesInfoCollector)
    , relay(std::make_shared<ResultRelay>([this](const QUuid& uuid, const QJsonValue& value) { emit collected(uuid, value); }))
{
}

ServicesHandler::~ServicesHandler()
{
    relay->detach();
}

void ServicesHandler::updateFlags(const QJsonObject& request)
{
    resetFlags();
    flags = wantedTestWithItems(request, servicesTests, serviceListKey, [this](const QList<QVariant>& list) {
        updateRequestedServicesList(list);
        return !requestedServicesList.isEmpty();
    });
}

int ServicesHandler::flagsValue() const
{
    return flags;
}

void ServicesHandler::collect(const QUuid& uuid)
{
    if (flags == 0) {
        emit collected(uuid, QJsonValue(QJsonValue::Null));
        return;
    }
    startTopicTask(relay, uuid, [flags = flags, requested = requestedServicesList, collector = collector] {
        ServicesInfo info;
        collector->collectRunningServicesInfo(info, requested);
        return QJsonValue(QJsonArray::fromStringList(flags & servicesTest ? info.runningServices : QList<QString>()));
    });
}

void ServicesHandler::resetFlags()
{
    flags = 0;
    requestedServicesList.clear();
}

void ServicesHandler::updateRequestedServicesList(const QList<QVariant>& list)
{
    requestedServicesList = nonEmptyTexts(list);
}

} // namespace Ztna

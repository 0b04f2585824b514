/*
 * Answers which of the requested services run. updateFlags stores the non-empty "service_list"
 * names, and collect passes copies of them to a pool task, where the collector itself does the
 * matching.
 */
#include "ServicesHandler.h"

#include "TopicRequest.h"
#include "TopicSections.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(ZtnaServicesHandler, "Ztna_ServicesHandler", QtDebugMsg)

namespace Ztna {

namespace {
constexpr int servicesTest = 1;
const TestTable servicesTests = {{servicesTest, QStringLiteral("services")}};
const QString serviceListKey = QStringLiteral("service_list");
} // namespace

ServicesHandler::ServicesHandler(ServicesInfoCollector* collector, QObject* parent)
    : TopicHandler(parent)
    , collector(ownedCollector<ServicesInfoCollector>(collector))
{
}

void ServicesHandler::updateFlags(const QJsonObject& request)
{
    // The test's bit survives only if updateRequestedServicesList leaves at least one name in
    // requestedServicesList.
    readWantedTestWithItems(request, servicesTests, serviceListKey, &ServicesHandler::updateRequestedServicesList, requestedServicesList);
}

void ServicesHandler::collect(const QUuid& uuid)
{
    // Copying the shared pointer, not this, lets the task finish without touching the handler.
    collectOnPool(uuid, [flags = flags, requested = requestedServicesList, collector = collector] {
        ServicesInfo info;
        collector->collectRunningServicesInfo(info, requested);
        // The names are reported just as the collector left them, with no filter or reordering
        // here.
        return namesSection(flags & servicesTest, info.runningServices);
    });
}

void ServicesHandler::resetFlags()
{
    TopicHandler::resetFlags();
    requestedServicesList.clear();
}

void ServicesHandler::updateRequestedServicesList(const QList<QVariant>& list)
{
    requestedServicesList = nonEmptyTexts(list);
}

} // namespace Ztna

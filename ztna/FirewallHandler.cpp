/*
 * Builds a JSON section about firewall products in the same way for each: updateFlags picks the
 * tests from a request, and collect lists the products in a pool task and keeps only the picked
 * values.
 */
#include "FirewallHandler.h"

#include "TopicRequest.h"
#include "TopicSections.h"

#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(ZtnaFirewallHandler, "Ztna_FirewallHandler", QtDebugMsg)

namespace Ztna {

namespace {
enum FirewallTest { ActiveTest = 1, NameTest = 2, VersionTest = 4 };

const TestTable firewallTests = {
    {ActiveTest, QStringLiteral("fw_active")},
    {NameTest, QStringLiteral("fw_name")},
    {VersionTest, QStringLiteral("fw_version")},
};

// An unwanted value keeps its key: with flags 5 (1 + 4), active and version are filled and name is
// an empty string. An active of false can therefore also mean that the test was not requested.
QJsonObject productObject(const FWInfo& info, int flags)
{
    return {
        {QStringLiteral("active"), (flags & ActiveTest) ? info.active : false},
        {QStringLiteral("name"), (flags & NameTest) ? info.name : QString()},
        {QStringLiteral("version"), (flags & VersionTest) ? info.version : QString()},
    };
}
} // namespace

FirewallHandler::FirewallHandler(FirewallInfoCollectorBase* collector, QObject* parent)
    : TopicHandler(parent)
    , collector(ownedCollector<FirewallInfoCollector>(collector))
{
}

void FirewallHandler::updateFlags(const QJsonObject& request)
{
    readWantedTests(request, firewallTests);
}

void FirewallHandler::collect(const QUuid& uuid)
{
    // Flags and collector are captured by copy, so the task does not reach into the handler for
    // them.
    collectOnPool(uuid, [flags = flags, collector = collector] {
        QList<QSharedPointer<FWInfo>> products;
        collector->collectFWInfo(products);
        return productSection(products, [flags](const FWInfo& product) { return productObject(product, flags); });
    });
}

} // namespace Ztna

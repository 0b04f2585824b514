/*
 * Builds a JSON section about antivirus products, limited to the tests a request asks for.
 * updateFlags reads the wanted tests through the name table, and collect gathers the products in a
 * pool task and turns each into an object filtered by those flags.
 */
#include "AntivirusHandler.h"

#include "TopicRequest.h"
#include "TopicSections.h"

#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(ZtnaAntivirusHandler, "Ztna_AntivirusHandler", QtDebugMsg)

namespace Ztna {

namespace {
// Each test is its own bit, so that one int can hold any combination.
enum AntivirusTest { ActiveTest = 1, NameTest = 2, VersionTest = 4, UpdateTest = 8, ScanTest = 16 };

const TestTable antivirusTests = {
    {ActiveTest, QStringLiteral("av_active")},
    {NameTest, QStringLiteral("av_name")},
    {VersionTest, QStringLiteral("av_version")},
    {UpdateTest, QStringLiteral("av_update")},
    {ScanTest, QStringLiteral("av_scan")},
};

// A count of -1 means unknown and becomes null, as does an unwanted test; 0 days stays 0.
QJsonValue dayCountOrNull(bool wanted, int days)
{
    return wanted && days != -1 ? QJsonValue(days) : QJsonValue(QJsonValue::Null);
}

// The keys are always present. With flags 9 (1 + 8), active and last_update are filled, name and
// version are empty strings and last_scan is null.
QJsonObject productObject(const AVInfo& info, int flags)
{
    return {
        {QStringLiteral("active"), (flags & ActiveTest) ? info.active : false},
        {QStringLiteral("name"), (flags & NameTest) ? info.name : QString()},
        {QStringLiteral("version"), (flags & VersionTest) ? info.version : QString()},
        {QStringLiteral("last_update"), dayCountOrNull(flags & UpdateTest, info.daysSinceUpdate)},
        {QStringLiteral("last_scan"), dayCountOrNull(flags & ScanTest, info.daysSinceScan)},
    };
}
} // namespace

AntivirusHandler::AntivirusHandler(AntivirusInfoCollectorBase* collector, QObject* parent)
    : TopicHandler(parent)
    , collector(ownedCollector<AntivirusInfoCollector>(collector))
{
}

void AntivirusHandler::updateFlags(const QJsonObject& request)
{
    readWantedTests(request, antivirusTests);
}

void AntivirusHandler::collect(const QUuid& uuid)
{
    // The task works on its own copy of the flags, so a later updateFlags does not affect it.
    collectOnPool(uuid, [flags = flags, collector = collector] {
        QList<QSharedPointer<AVInfo>> products;
        collector->collectAvInfo(products);
        return productSection(products, [flags](const AVInfo& product) { return productObject(product, flags); });
    });
}

} // namespace Ztna

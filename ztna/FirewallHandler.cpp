#include "FirewallHandler.h"

#include "TopicRequest.h"

#include <QJsonArray>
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
    : QObject(parent)
    , collector(collector ? collector : new FirewallInfoCollector)
    , relay(std::make_shared<ResultRelay>([this](const QUuid& uuid, const QJsonValue& value) { emit collected(uuid, value); }))
{
}

FirewallHandler::~FirewallHandler()
{
    relay->detach();
}

void FirewallHandler::updateFlags(const QJsonObject& request)
{
    resetFlags();
    flags = wantedTests(request, firewallTests);
}

int FirewallHandler::flagsValue() const
{
    return flags;
}

void FirewallHandler::collect(const QUuid& uuid)
{
    if (flags == 0) {
        emit collected(uuid, QJsonValue(QJsonValue::Null));
        return;
    }
    startTopicTask(relay, uuid, [flags = flags, collector = collector] {
        QList<QSharedPointer<FWInfo>> products;
        collector->collectFWInfo(products);
        QJsonArray section;
        for (const QSharedPointer<FWInfo>& product : std::as_const(products))
            section.append(productObject(*product, flags));
        return QJsonValue(section);
    });
}

void FirewallHandler::resetFlags()
{
    flags = 0;
}

} // namespace Ztna

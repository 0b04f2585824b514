#include "OsHandler.h"

#include "DomainInfo.h"
#include "TopicRequest.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QSysInfo>

Q_LOGGING_CATEGORY(ZtnaOsHandler, "Ztna_OsHandler", QtDebugMsg)

namespace Ztna {

namespace {
enum OsTest { TypeTest = 1, VersionTest = 2, DomainTest = 4 };

const TestTable osTests = {
    {TypeTest, QStringLiteral("os_type")},
    {VersionTest, QStringLiteral("os_version")},
    {DomainTest, QStringLiteral("domain")},
};

QString capitalized(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

QJsonObject operationSystemSection(int flags)
{
    return {
        {QStringLiteral("type"), flags & TypeTest ? capitalized(QSysInfo::productType()) : QString()},
        {QStringLiteral("version"), flags & VersionTest ? QSysInfo::prettyProductName() : QString()},
        {QStringLiteral("domain"), flags & DomainTest ? DomainInfo::getDomainName() : QString()},
    };
}
} // namespace

OsHandler::OsHandler(QObject* parent)
    : QObject(parent)
    , relay(std::make_shared<ResultRelay>([this](const QUuid& uuid, const QJsonValue& value) { emit collected(uuid, value); }))
{
}

OsHandler::~OsHandler()
{
    relay->detach();
}

void OsHandler::updateFlags(const QJsonObject& request)
{
    resetFlags();
    flags = wantedTests(request, osTests);
}

int OsHandler::flagsValue() const
{
    return flags;
}

void OsHandler::collect(const QUuid& uuid)
{
    if (flags == 0) {
        emit collected(uuid, QJsonValue(QJsonValue::Null));
        return;
    }
    startTopicTask(relay, uuid, [flags = flags] { return QJsonValue(operationSystemSection(flags)); });
}

void OsHandler::resetFlags()
{
    flags = 0;
}

} // namespace Ztna

/*
 * Reports the system's type, version and domain, each only when the request names its test.
 * updateFlags turns the names into bits, and collect copies the bits into a pool task that builds
 * the section from them.
 */
#include "OsHandler.h"

#include "DomainInfo.h"
#include "TopicRequest.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QSysInfo>

Q_LOGGING_CATEGORY(ZtnaOsHandler, "Ztna_OsHandler", QtDebugMsg)

namespace Ztna {

namespace {
// Distinct powers of two, so tests combine: "os_type" with "domain" gives 1 | 4 = 5.
enum OsTest { TypeTest = 1, VersionTest = 2, DomainTest = 4 };

const TestTable osTests = {
    {TypeTest, QStringLiteral("os_type")},
    {VersionTest, QStringLiteral("os_version")},
    {DomainTest, QStringLiteral("domain")},
};

QString capitalized(QString text)
{
    // An empty text has no first character to replace; "macos" becomes "Macos".
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

QJsonObject operationSystemSection(int flags)
{
    // An unwanted test keeps its key with an empty text, so the section's shape does not depend on
    // the flags.
    return {
        {QStringLiteral("type"), flags & TypeTest ? capitalized(QSysInfo::productType()) : QString()},
        {QStringLiteral("version"), flags & VersionTest ? QSysInfo::prettyProductName() : QString()},
        {QStringLiteral("domain"), flags & DomainTest ? DomainInfo::getDomainName() : QString()},
    };
}
} // namespace

OsHandler::OsHandler(QObject* parent)
    : TopicHandler(parent)
{
}

void OsHandler::updateFlags(const QJsonObject& request)
{
    readWantedTests(request, osTests);
}

void OsHandler::collect(const QUuid& uuid)
{
    collectOnPool(uuid, [flags = flags] { return QJsonValue(operationSystemSection(flags)); });
}

} // namespace Ztna

/*
 * Looks for two antivirus products and appends a record for each one found. Every reader fills a
 * fresh record from the files it is given, and the name it leaves there decides whether the record
 * is kept.
 */
#include "AntivirusInfoCollector.h"

#include "DrWebAntivirusInfo.h"
#include "KasperskyAntivirusInfo.h"

namespace Ztna {

namespace {
const QString kasperskyConfigPath = QStringLiteral("/Library/Application Support/Kaspersky Lab/KAV/Binaries/config.xml");
const QString drWebPlistPath = QStringLiteral("/Applications/Dr.Web/Dr.Web for macOS.app/Contents/Info.plist");
const QString drWebIniPath = QStringLiteral("/Library/Application Support/DrWeb/drweb.ini");
const QString drWebUpdateStatePath = QStringLiteral("/Library/Application Support/DrWeb/var/lib/update.st");

void appendWhenNamed(QList<QSharedPointer<AVInfo>>& list, const QSharedPointer<AVInfo>& info)
{
    // An empty name means the reader did not recognise the product, so the list gets no blank
    // entry.
    if (!info->name.isEmpty())
        list.append(info);
}
} // namespace

void AntivirusInfoCollector::collectAvInfo(QList<QSharedPointer<AVInfo>>& list)
{
    auto kaspersky = QSharedPointer<AVInfo>::create();
    KasperskyAntivirusInfo(kasperskyConfigPath).collectInfo(*kaspersky);
    appendWhenNamed(list, kaspersky);

    // The list holds pointers, so reusing the first record would overwrite the entry already
    // appended.
    auto drWeb = QSharedPointer<AVInfo>::create();
    DrWebAntivirusInfo(drWebPlistPath, drWebIniPath, drWebUpdateStatePath).collectInfo(*drWeb);
    appendWhenNamed(list, drWeb);
}

} // namespace Ztna

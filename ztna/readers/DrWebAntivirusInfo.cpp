/*
 * Fills an antivirus record from three separate files, each of which may be absent. collectInfo
 * overwrites every field of the record, so nothing the caller set earlier survives. A missing or
 * unreadable source turns into that field's neutral value: an empty text, false or -1.
 */
#include "DrWebAntivirusInfo.h"

#include "DayCount.h"
#include "PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace Ztna {

namespace {
bool canOpenForReading(const QString& path)
{
    QFile file(path);
    return file.exists() && file.open(QIODevice::ReadOnly);
}
} // namespace

DrWebAntivirusInfo::DrWebAntivirusInfo(const QString& plistPath, const QString& iniPath, const QString& updateStatePath)
    : plistPath(plistPath)
    , iniPath(iniPath)
    , updateStatePath(updateStatePath)
{
}

void DrWebAntivirusInfo::collectInfo(AVInfo& info) const
{
    info.active = readProtectionActive();
    info.name = readPlistValue(QStringLiteral("CFBundleDisplayName"), QVariant()).toString();
    info.version = readPlistValue(QStringLiteral("CFBundleVersion"), QVariant()).toString();
    info.daysSinceUpdate = readDaysSinceUpdate();
    info.daysSinceScan = -1;
    // Must follow the plist read above, which stores the bare product name. "Dr.Web" becomes
    // "DrWeb : Dr.Web", while an empty name stays empty, so the record still counts as no product.
    info.name = makeDrWebName(info.name);
}

QString DrWebAntivirusInfo::makeDrWebName(const QString& productName)
{
    return productName.isEmpty() ? QString() : QStringLiteral("DrWeb : %1").arg(productName);
}

QVariant DrWebAntivirusInfo::readPlistValue(const QString& key, const QVariant& defaultValue) const
{
    if (!canOpenForReading(plistPath))
        return defaultValue;
    // The native settings store reads property lists on macOS; here the platform layer does.
    return platform::readPropertyListValue(plistPath, key, defaultValue);
}

bool DrWebAntivirusInfo::readProtectionActive() const
{
    if (!canOpenForReading(iniPath))
        return false;
    const QSettings settings(iniPath, QSettings::IniFormat);
    // QSettings treats the part before the slash as the INI section: this is key Start under
    // [MacSpider].
    return settings.value(QStringLiteral("MacSpider/Start"), false).toBool();
}

int DrWebAntivirusInfo::readDaysSinceUpdate() const
{
    const QFileInfo updateState(updateStatePath);
    if (!updateState.exists())
        return -1;
    const QDateTime modified = updateState.fileTime(QFileDevice::FileModificationTime);
    // An invalid file time is mapped to -1 so that it ends as unknown instead of being counted as
    // a date.
    const qint64 seconds = modified.isValid() ? modified.toSecsSinceEpoch() : -1;
    return seconds == -1 ? -1 : daysSince(seconds);
}

} // namespace Ztna

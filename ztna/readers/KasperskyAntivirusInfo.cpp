/*
 * Fills an antivirus record by looking up slash-separated paths in an XML configuration.
 * collectInfo asks readConfigValue for one path at a time, and an empty answer leaves that field
 * of the record as the caller passed it. Times are stored as seconds since the epoch in text form
 * and become day counts through daysSince.
 */
#include "KasperskyAntivirusInfo.h"

#include "DayCount.h"

#include <QFile>
#include <QXmlStreamReader>

namespace Ztna {

namespace {
const QString enabledPath = QStringLiteral("profiles/Protection/enabled");
const QString productNamePath = QStringLiteral("environment/ProductName");
const QString productVersionPath = QStringLiteral("environment/ProductVersion");
const QString lastUpdatePath = QStringLiteral("profiles/Updater/schedule/LastRunTime");
const QString lastScanPaths[] = {
    QStringLiteral("profiles/Scan_My_Computer/schedule/LastRunTime"),
    QStringLiteral("profiles/Scan_Objects/schedule/LastRunTime"),
    QStringLiteral("profiles/Scan_Startup/schedule/LastRunTime"),
};
// The product calls itself by this short name; it stands for the full one.
const QString shortProductName = QStringLiteral("Kaspersky");
const QString fullProductName = QStringLiteral("Kaspersky Small Office Security");

int daysSinceText(const QString& seconds)
{
    return daysSince(seconds.toLongLong());
}
} // namespace

KasperskyAntivirusInfo::KasperskyAntivirusInfo(const QString& configPath)
    : configPath(configPath)
{
}

void KasperskyAntivirusInfo::collectInfo(AVInfo& info) const
{
    if (const QString enabled = readConfigValue(enabledPath); !enabled.isEmpty())
        info.active = enabled.toInt() != 0;

    if (QString name = readConfigValue(productNamePath); !name.isEmpty()) {
        // With the short name "Kaspersky" the record gets "Kaspersky Lab : Kaspersky Small Office
        // Security"; other names are only prefixed.
        if (name == shortProductName)
            name = fullProductName;
        info.name = makeKasperskyName(name);
    }

    if (const QString version = readConfigValue(productVersionPath); !version.isEmpty())
        info.version = version;

    if (const QString updated = readConfigValue(lastUpdatePath); !updated.isEmpty())
        info.daysSinceUpdate = daysSinceText(updated);

    // The array order is the priority: the first scan entry with text wins, even if a later one
    // ran more recently.
    for (const QString& path : lastScanPaths) {
        if (const QString scanned = readConfigValue(path); !scanned.isEmpty()) {
            info.daysSinceScan = daysSinceText(scanned);
            break;
        }
    }
}

QString KasperskyAntivirusInfo::makeKasperskyName(const QString& productName)
{
    return productName.isEmpty() ? QString() : QStringLiteral("Kaspersky Lab : %1").arg(productName);
}

QString KasperskyAntivirusInfo::readConfigValue(const QString& path) const
{
    QFile file(configPath);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return QString();

    const QStringList parts = path.split(QLatin1Char('/'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    const qsizetype last = parts.size() - 1;
    qsizetype part = 0;
    bool found = false;

    QXmlStreamReader xml(&file);
    // Malformed XML also ends this loop, since the reader reports atEnd after an error; the result
    // is then null unless a value was returned before that point.
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            for (const QXmlStreamAttribute& attribute : xml.attributes()) {
                // One element advances the path by at most one part. For
                // "environment/ProductName", last is 1: the element named "environment" moves part
                // from 0 to 1, and a later one named "ProductName" sets found. Closing tags never
                // move part back.
                if (attribute.qualifiedName() == QLatin1String("name") && attribute.value() == parts[part]) {
                    if (part == last)
                        found = true;
                    else
                        ++part;
                    break;
                }
            }
            break;
        case QXmlStreamReader::Characters:
            // Whitespace between tags also arrives as Characters, so it is skipped; otherwise
            // indentation after the matched element could be returned as the value.
            if (found && !xml.isWhitespace())
                return xml.text().toString();
            break;
        default:
            break;
        }
    }
    return QString();
}

} // namespace Ztna

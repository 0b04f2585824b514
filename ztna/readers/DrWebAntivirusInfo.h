#pragma once

#include "PostureRecords.h"

#include <QString>
#include <QVariant>

namespace Ztna {

// Reads Dr.Web's state from its application property list, its settings file (INI) and the age
// of its update state file.
class DrWebAntivirusInfo {
public:
    DrWebAntivirusInfo(const QString& plistPath, const QString& iniPath, const QString& updateStatePath);

    void collectInfo(AVInfo& info) const;
    static QString makeDrWebName(const QString& productName);

    // The property list's entry, or defaultValue when the file cannot be read or lacks it.
    QVariant readPlistValue(const QString& key, const QVariant& defaultValue) const;

private:
    bool readProtectionActive() const;
    int readDaysSinceUpdate() const;

    QString plistPath;
    QString iniPath;
    QString updateStatePath;
};

} // namespace Ztna

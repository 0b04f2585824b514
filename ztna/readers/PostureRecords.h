#pragma once

#include <QList>
#include <QString>

namespace Ztna {

struct AVInfo {
    bool active = false;
    // "Kaspersky Lab : …" or "DrWeb : …"; a product is reported only when this is not empty.
    QString name;
    QString version;
    int daysSinceUpdate = -1; // -1: unknown
    int daysSinceScan = -1; // -1: unknown
};

struct FWInfo {
    bool active = false;
    QString name;
    QString version;
};

struct KBInfo {
    QList<QString> installedKbs;
};

struct ServicesInfo {
    QList<QString> runningServices;
};

} // namespace Ztna

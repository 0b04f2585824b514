#pragma once

#include "PostureRecords.h"

#include <QString>

namespace Ztna {

// Reads Kaspersky's state from its XML configuration. Every lookup opens the file afresh.
class KasperskyAntivirusInfo {
public:
    explicit KasperskyAntivirusInfo(const QString& configPath);

    void collectInfo(AVInfo& info) const;
    static QString makeKasperskyName(const QString& productName);

    // The first non-blank text after the elements whose "name" attributes match the parts of
    // path ("a/b/c") in document order, at any depth; a null text when there is none.
    QString readConfigValue(const QString& path) const;

private:
    QString configPath;
};

} // namespace Ztna

#pragma once

#include <QString>
#include <QVariant>

namespace platform {

// Reads one entry of the top-level dictionary of a property list file, in the XML or the binary
// ("bplist00") format, as the macOS settings store does for a file path: strings become QString,
// integers qint64, reals double, booleans bool, dates QDateTime (UTC), data QByteArray, arrays
// QVariantList and dictionaries QVariantMap. A missing key, a file that cannot be read or does not
// parse, or a top-level object that is not a dictionary gives defaultValue. Never throws.
QVariant readPropertyListValue(const QString& path, const QString& key, const QVariant& defaultValue);

} // namespace platform

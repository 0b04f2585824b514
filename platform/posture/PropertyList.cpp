/*
 * Looks up one key in a property list file. The file is read into memory, its first bytes choose
 * the binary or the XML parser, and the key is searched in the top-level dictionary; a failure on
 * the way ends in the default value.
 */
#include "PropertyList.h"

#include "BinaryPropertyList.h"
#include "XmlPropertyList.h"

#include <QFile>

namespace platform {

namespace {
// Application property lists are a few kilobytes; anything this large is not one.
constexpr qint64 maxPropertyListBytes = 8 * 1024 * 1024;

std::optional<QVariant> parsePropertyListFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than the limit is asked for, so an oversized file shows up as too long.
    const QByteArray data = file.read(maxPropertyListBytes + 1);
    if (data.size() > maxPropertyListBytes)
        return std::nullopt;
    if (data.startsWith(binaryPropertyListMagic))
        return parseBinaryPropertyList(data);
    return parseXmlPropertyList(data);
}
} // namespace

QVariant readPropertyListValue(const QString& path, const QString& key, const QVariant& defaultValue)
{
    const std::optional<QVariant> top = parsePropertyListFile(path);
    if (!top || top->typeId() != QMetaType::QVariantMap)
        return defaultValue;
    const QVariantMap dictionary = top->toMap();
    const auto entry = dictionary.constFind(key);
    return entry == dictionary.constEnd() ? defaultValue : entry.value();
}

} // namespace platform

#pragma once

#include <QByteArray>
#include <QVariant>
#include <optional>

namespace platform {

// The top-level object of a property list in the XML format, or nothing when it does not parse.
std::optional<QVariant> parseXmlPropertyList(const QByteArray& text);

} // namespace platform

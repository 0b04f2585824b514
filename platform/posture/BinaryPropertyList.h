#pragma once

#include <QByteArray>
#include <QVariant>
#include <optional>

namespace platform {

// The magic that starts a property list in the binary format.
inline constexpr char binaryPropertyListMagic[] = "bplist00";

// The top-level object of a property list in the binary format, or nothing when it does not parse.
std::optional<QVariant> parseBinaryPropertyList(const QByteArray& data);

} // namespace platform

#pragma once

#include <QString>
#include <cstdint>

namespace CustomConfig {

// How strictly a configuration document is checked while it is read.
enum class ValidationType : std::int32_t {
    NoValidation = 0,
    SimpleValidation = 1,
    FullValidation = 2,
};

enum class ProfileType : std::uint8_t {
    Undefined = 0,
    Password = 1,
    Sso = 2,
    Device = 3,
    Terminal = 4,
};

// Where a connection profile comes from.
enum class ProfileSource : std::int32_t {
    Unknown = 0,
    Json = 1,
    User = 2,
};

QString profileTypeToString(ProfileType type);
// Case-sensitive; any unknown text gives ProfileType::Undefined.
ProfileType stringToProfileType(const QString& text);

} // namespace CustomConfig

#pragma once

#include "ProfileData.h"

namespace CustomConfig {

// The "data" object of an "sso" profile: a server only, no login.
class ProfileSSOData : public ProfileData {
public:
    ProfileSSOData(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation);
    ProfileSSOData(const ProfileSSOData&) = default;
    ProfileSSOData& operator=(const ProfileSSOData&) = default;
};

} // namespace CustomConfig

#pragma once

#include "ProfileData.h"

namespace CustomConfig {

// The "data" object of a "device" profile.
class ProfileCertData : public ProfileData {
public:
    ProfileCertData(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation);
    ProfileCertData(const ProfileCertData&) = default;
    ProfileCertData& operator=(const ProfileCertData&) = default;

    QJsonObject toJson(const JsonReplacementOption& option) const override;

    // Carried as given; nothing in the system interprets it.
    QString certData;
    bool enableDeviceVpn = false;

private:
    void parseEnabled(const QJsonObject& object);
    void parseCertData(const QJsonObject& object);
};

} // namespace CustomConfig

#pragma once

#include "JsonConfig.h"
#include "ProfileData.h"
#include "ProfileOptions.h"

#include <memory>

namespace CustomConfig {

// One entry of the configuration's "profiles" array.
class ProfileConfig : public JsonConfig {
public:
    ProfileConfig(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation);
    // A copy gets its own options and data objects of the same kinds; the error list is not copied.
    ProfileConfig(const ProfileConfig& other);
    ProfileConfig& operator=(const ProfileConfig& other);
    ProfileConfig(ProfileConfig&&) noexcept = default;
    ProfileConfig& operator=(ProfileConfig&&) noexcept = default;
    ~ProfileConfig() override;

    QJsonObject toJson(const JsonReplacementOption& option) const override;

    QString name;
    ProfileSource source = ProfileSource::Unknown;
    // Braced lower-case GUID; empty when the document's id was unusable.
    QString id;
    // Of the kind "type" names; null when "data" is missing or its type unusable.
    std::unique_ptr<ProfileData> data;
    // Null when "profile_options" is missing.
    std::unique_ptr<ProfileOptions> options;

private:
    void parseId(const QJsonObject& object);
    void parseSource(const QJsonObject& object);
    void parseName(const QJsonObject& object);
    void parseOptions(const QJsonObject& object);
    void parseData(const QJsonObject& object);
    void validatePasswordProfile();
};

} // namespace CustomConfig

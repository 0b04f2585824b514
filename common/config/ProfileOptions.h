/*
 * Holds three on/off settings of a profile, filled from a JSON object by the constructor and
 * written back by toJson.
 */
#pragma once

#include "JsonConfig.h"

namespace CustomConfig {

// The "profile_options" object of a profile entry.
class ProfileOptions : public JsonConfig {
public:
    ProfileOptions(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation);
    ProfileOptions(const ProfileOptions&) = default;
    ProfileOptions& operator=(const ProfileOptions&) = default;

    QJsonObject toJson(const JsonReplacementOption& option) const override;

    // These initial values are in place before the constructor body runs its parse steps.
    bool autoselect = false;
    bool autoconnect = false;
    bool readOnly = false;

private:
    void parseAutoSelect(const QJsonObject& object);
    void parseAutoConnect(const QJsonObject& object);
    void parseReadOnly(const QJsonObject& object);
};

} // namespace CustomConfig

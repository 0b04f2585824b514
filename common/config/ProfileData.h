#pragma once

#include "JsonConfig.h"

namespace CustomConfig {

// The "data" object of a "password" profile, and the common part of the other kinds.
class ProfileData : public JsonConfig {
public:
    ProfileData(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation);
    ProfileData(const ProfileData&) = default;
    ProfileData& operator=(const ProfileData&) = default;

    QJsonObject toJson(const JsonReplacementOption& option) const override;
    // Logins of the form "Env::NAME" are not resolved from the environment: always empty.
    QString getEnvVarValue(const QString& login) const;

    ProfileType type = ProfileType::Undefined;
    QString server;
    QString login;

private:
    void parseProfileType(const QJsonObject& object);
    void parseServer(const QJsonObject& object);
    void parseLogin(const QJsonObject& object);
};

} // namespace CustomConfig

/*
 * Makes profiles, administrator options and command-line state for widget tests. The two profile
 * makers return heap objects that the caller must hand to an owner, such as a model or a smart
 * pointer. A profile starts as a user's own and can then be turned in place into a configured one.
 */
#pragma once

#include "ClientArgs.h"
#include "GuiClientConfig.h"
#include "ProfileConfig.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <memory>

// Small profiles and administrator options for the widget tests.
namespace fixtures {

inline ProfileInfo *passwordProfile(const QString &name, const QString &login = QStringLiteral("alice"),
                                    const QString &password = QString(), bool keepPassword = false,
                                    bool autoConnect = false)
{
    auto *profile = new ProfileInfo(login, QStringLiteral("utm.test"), autoConnect, password, keepPassword, false);
    profile->setName(name);
    profile->source = CustomConfig::ProfileSource::User;
    return profile;
}

inline SSOProfileInfo *ssoProfile(const QString &name)
{
    auto *profile = new SSOProfileInfo(QStringLiteral("bob"), QStringLiteral("sso.test"), true,
                                       QStringLiteral("CORP.TEST"));
    profile->setName(name);
    profile->source = CustomConfig::ProfileSource::User;
    return profile;
}

// Marks a profile as an entry of the administrator's configuration.
inline void makeJsonConfigured(ProfileInfoBase *profile, bool readOnly)
{
    // Name, host and login are copied from the profile now, so set them before this call; later
    // changes to the profile do not reach this object.
    const QJsonObject object{
        {"id", "{3f2b8c1a-5d4e-4f6a-9b7c-0e1d2c3b4a50}"},
        {"name", profile->name()},
        {"source", "json"},
        {"profile_options", QJsonObject{{"autoselect", false}, {"autoconnect", false}, {"read_only", readOnly}}},
        {"data", QJsonObject{{"type", "password"}, {"server", profile->host}, {"login", profile->login}}},
    };
    // Parse errors go into a local list and are dropped on return, so callers get no report of
    // them.
    QList<QString> errors;
    // The profile owns its configuration; a second call replaces and frees the first.
    profile->jsonConfig =
        std::make_unique<CustomConfig::ProfileConfig>(object, errors, CustomConfig::ValidationType::NoValidation);
    profile->source = CustomConfig::ProfileSource::Json;
}

inline CustomConfig::GuiClientConfig guiOptions(bool denySavePassword, bool denyCreateProfiles)
{
    QList<QString> errors;
    return CustomConfig::GuiClientConfig(
        QJsonObject{{"deny_save_profile_password", denySavePassword}, {"deny_create_profiles", denyCreateProfiles}},
        errors, CustomConfig::ValidationType::NoValidation);
}

// Parses a client command line with the hidden statistics option; the page reads it when built.
inline void enableStatisticsOption()
{
    // Writable arrays are used because argv takes char pointers, to which string literals do not
    // convert.
    char program[] = "KavroClient";
    char option[] = "--show-wg-stats";
    char *clientArgs[] = {program, option, nullptr};
    // The count is 2: the closing null pointer is not an argument.
    ClientArgs::parseArgs(2, clientArgs);
}

} // namespace fixtures

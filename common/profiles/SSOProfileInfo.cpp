/*
 * Implements the profile for single sign-on, which isEqual() recognises by login and domain
 * together. Host and autoConnect are settings that importSettings() may overwrite. Only a profile
 * without a configuration entry is written to the settings.
 */
#include "SSOProfileInfo.h"

#include "UserProfilesLog.h"

SSOProfileInfo::SSOProfileInfo(const QString& login, const QString& host, bool autoConnect, const QString& dcDomain)
    : ProfileInfoBase(login, host, autoConnect)
    , dcDomain(dcDomain)
{
    setName(QStringLiteral("%1@%2").arg(login, dcDomain));
}

SSOProfileInfo::SSOProfileInfo(CustomConfig::ProfileConfig& entry, const QString& login, const QString& dcDomain)
    : ProfileInfoBase(entry)
    , dcDomain(dcDomain)
{
    // The base constructor knows no login, and the parameter hides the member, hence `this->`.
    this->login = login;
}

bool SSOProfileInfo::isEqual(const QString& otherLogin, const QString& otherDomain) const
{
    return login == otherLogin && dcDomain == otherDomain;
}

void SSOProfileInfo::importSettings(const QString& newHost, bool newAutoConnect)
{
    qCDebug(kavroUserProfiles) << "importSettings";
    host = newHost;
    autoConnect = newAutoConnect;
}

bool SSOProfileInfo::isValid() const
{
    // The login is not required here, unlike in ProfileInfo.
    return !dcDomain.isEmpty() && !host.isEmpty();
}

void SSOProfileInfo::saveProfile(QSettings& settings) const
{
    qCDebug(kavroUserProfiles) << "saveProfile";
    // The configuration prescribes its single-sign-on profiles anew at every start.
    if (jsonConfig)
        return;
    saveBaseProfile(settings, QStringLiteral("sso"));
    settings.setValue(QStringLiteral("dcDomain"), dcDomain);
    settings.setValue(QStringLiteral("name"), name());
}

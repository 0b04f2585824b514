/*
 * Holds what the kinds of profile share, and keeps a private copy of the entry when the profile
 * comes from the JSON configuration. Whether that copy exists is the only thing that tells
 * configured profiles from the user's own. Derived classes call saveBaseProfile() for the common
 * fields and then add theirs.
 */
#include "ProfileInfoBase.h"

#include "UserProfilesLog.h"

ProfileInfoBase::ProfileInfoBase(const QString& login, const QString& host, bool autoConnect, QObject* parent)
    : QObject(parent)
    , login(login)
    , host(host)
    , autoConnect(autoConnect)
{
}

// The name is set without nameChanged, and the login stays empty for the derived class to fill.
ProfileInfoBase::ProfileInfoBase(CustomConfig::ProfileConfig& entry)
    : jsonConfig(std::make_unique<CustomConfig::ProfileConfig>(entry))
    , displayName(entry.name)
{
    // An entry read without validation may lack either object: it then counts as empty.
    if (entry.data)
        host = entry.data->server;
    if (entry.options)
        autoConnect = entry.options->autoconnect;
}

ProfileInfoBase::~ProfileInfoBase() = default;

QString ProfileInfoBase::name() const
{
    return displayName;
}

void ProfileInfoBase::setName(const QString& name)
{
    qCDebug(kavroUserProfiles) << "setName";
    displayName = name;
    emit nameChanged(displayName);
}

void ProfileInfoBase::setHost(const QString& newHost)
{
    if (host.isEmpty())
        host = newHost;
}

bool ProfileInfoBase::isAdminConfigUsed() const
{
    return jsonConfig != nullptr;
}

bool ProfileInfoBase::isUserConfigUsed() const
{
    return jsonConfig == nullptr;
}

void ProfileInfoBase::saveBaseProfile(QSettings& settings, const QString& type) const
{
    settings.setValue(QStringLiteral("type"), type);
    settings.setValue(QStringLiteral("login"), login);
    settings.setValue(QStringLiteral("host"), host);
    settings.setValue(QStringLiteral("autoConnect"), autoConnect);
}

#pragma once

#include "JsonProfileCredentials.h"
#include "ProfileInfoBase.h"

#include <QHash>
#include <QList>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <string>

// The client's own settings: the profile array of each client version, and top-level flags.
class AppSettings {
public:
    static constexpr const char* ProfilesKey = "profiles";

    // The settings of organization "Kavro", application "Agent", in the given scope.
    AppSettings(const QString& version, QSettings::Scope scope);
    AppSettings(const QString& version, const QString& fileName, QSettings::Format format);

    QString getCurrentVersion() const;
    bool isCurrentProfilesEmpty();
    // The newest version group older than the current one, or empty text.
    QString getPrevVersionSettings() const;
    // Copies the profile array of `version` (empty: the top level) into the current group;
    // an incomplete copy is removed again.
    bool copySettingsFromVersion(const QString& version);
    int copyProfileSettings(const QString& version, QList<QString>& keys, QList<QVariant>& values);
    int insertProfileSettings(const QString& version, const QList<QString>& keys, const QList<QVariant>& values);
    void saveProfiles(const QList<ProfileInfoBase*>& profiles);
    void saveProfiles(const QList<ProfileInfoBase*>& profiles, const QHash<QString, JsonProfileCredentials>& credentials);

    // Older clients kept one password here; this client keeps none.
    std::wstring getPassword() const;
    int savePassword(const std::wstring& password);
    int removePassword();

    // The top-level keys go through this same object.
    QSettings& get() { return settings; }

private:
    void writeProfiles(const QList<ProfileInfoBase*>& profiles, const QHash<QString, JsonProfileCredentials>* credentials);

    QSettings settings;
    QString currentVersion;
};

// Compares two dotted versions by their first four numbers: 1, 0 or -1.
int compareVersionString(const QString& left, const QString& right);

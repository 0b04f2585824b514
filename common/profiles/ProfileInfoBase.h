#pragma once

#include "ConfigTypes.h"
#include "ProfileConfig.h"

#include <QObject>
#include <QSettings>
#include <QString>

#include <memory>

// A connection profile: how to authorize against which UTM. Kinds are told apart by dynamic_cast.
class ProfileInfoBase : public QObject {
    Q_OBJECT

public:
    ProfileInfoBase(const QString& login, const QString& host, bool autoConnect, QObject* parent = nullptr);
    // A profile of the JSON configuration: keeps its own copy of the entry.
    explicit ProfileInfoBase(CustomConfig::ProfileConfig& entry);
    ~ProfileInfoBase() override;

    virtual void saveProfile(QSettings& settings) const = 0;
    virtual bool isValid() const = 0;

    QString name() const;
    // Announces the name also when it did not change.
    void setName(const QString& name);
    // Fills the host only while none is set.
    void setHost(const QString& host);
    bool isAdminConfigUsed() const;
    bool isUserConfigUsed() const;
    void saveBaseProfile(QSettings& settings, const QString& type) const;

    QString login;
    QString host;
    bool autoConnect = false;
    CustomConfig::ProfileSource source = CustomConfig::ProfileSource::Unknown;
    // The configuration entry the profile was made from; null for the user's own profiles.
    std::unique_ptr<CustomConfig::ProfileConfig> jsonConfig;

signals:
    void nameChanged(QString name);

private:
    QString displayName;
};

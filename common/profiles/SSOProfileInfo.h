#pragma once

#include "ProfileInfoBase.h"

// A profile authorized by the Kerberos identity of the logged-in user.
class SSOProfileInfo : public ProfileInfoBase {
public:
    SSOProfileInfo(const QString& login, const QString& host, bool autoConnect, const QString& dcDomain);
    // A profile of the JSON configuration for the identity of the running Kerberos session.
    SSOProfileInfo(CustomConfig::ProfileConfig& entry, const QString& login, const QString& dcDomain);

    bool isEqual(const QString& otherLogin, const QString& otherDomain) const;
    void importSettings(const QString& newHost, bool newAutoConnect);

    bool isValid() const override;
    void saveProfile(QSettings& settings) const override;

    QString dcDomain;
};

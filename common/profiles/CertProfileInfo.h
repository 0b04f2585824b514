#pragma once

#include "CertificateLoader.h"
#include "ProfileInfoBase.h"

#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>

#include <memory>

// The machine-level Device VPN profile of the service, authorized by a client certificate.
class CertProfileInfo : public ProfileInfoBase {
public:
    CertProfileInfo();
    ~CertProfileInfo() override;

    // Reads the service's group "device"; loads the certificate only when enabled.
    void load();
    void save();
    QJsonObject toJson() const;
    // Takes the keys the object holds, then always reloads the certificate.
    void fromJson(const QJsonObject& object);
    void loadProfileData();

    bool isValid() const override;
    void saveProfile(QSettings& settings) const override;
    QSslCertificate getCertData() const;
    QSslKey getPrivateKeyData() const;
    QString getHost() const;
    void setEnabled(bool enabled);
    bool isEnabled() const;

    QString localCertificate;
    // The Device VPN's UTM server, apart from the base's host.
    QString host;
    bool enabled = false;

private:
    std::unique_ptr<CertificateLoader> loader;
};

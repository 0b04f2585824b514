/*
 * Keeps the Device VPN profile as three plain fields and moves them between the settings group
 * "device" and JSON. The certificate loader is derived from localCertificate and is rebuilt by
 * load() and fromJson(), not by assigning the field. A null loader means there is no usable
 * certificate, and isValid() reports just that. Loader exceptions are caught and logged here, so
 * callers see an invalid profile or a null certificate or key instead.
 */
#include "CertProfileInfo.h"

#include "UserProfilesLog.h"

#include <QSettings>

#include <exception>

namespace {

const QString deviceGroup = QStringLiteral("device");
// These three names serve both as settings keys and as JSON members, so changing one alters both
// the stored and the exchanged format.
const QString enabledKey = QStringLiteral("enabled");
const QString hostKey = QStringLiteral("host");
const QString certificateKey = QStringLiteral("localCertificate");

} // namespace

CertProfileInfo::CertProfileInfo()
    : ProfileInfoBase(QString(), QString(), false)
{
}

CertProfileInfo::~CertProfileInfo() = default;

void CertProfileInfo::load()
{
    qCDebug(kavroUserProfiles) << "load";
    QSettings settings;
    // Without fallbacks only the most specific settings location is read, so values from
    // system-wide or organization-wide files cannot fill in for missing ones.
    settings.setFallbacksEnabled(false);
    settings.beginGroup(deviceGroup);
    enabled = settings.value(enabledKey, false).toBool();
    host = settings.value(hostKey, QString()).toString();
    localCertificate = settings.value(certificateKey, QString()).toString();
    settings.endGroup();

    // A disabled profile drops any loader from an earlier load, so isValid() turns false even if
    // the certificate text is still set.
    if (enabled)
        loadProfileData();
    else
        loader.reset();
}

void CertProfileInfo::save()
{
    qCDebug(kavroUserProfiles) << "save";
    QSettings settings;
    settings.setFallbacksEnabled(false);
    settings.beginGroup(deviceGroup);
    settings.setValue(enabledKey, enabled);
    settings.setValue(hostKey, host);
    settings.setValue(certificateKey, localCertificate);
    settings.endGroup();
}

QJsonObject CertProfileInfo::toJson() const
{
    return QJsonObject{
        {certificateKey, localCertificate},
        {enabledKey, enabled},
        {hostKey, host},
    };
}

// A missing key keeps its current value, while a key of the wrong type resets it: to an empty
// string for the texts, to false for the flag. Nothing is stored until save() is called.
void CertProfileInfo::fromJson(const QJsonObject& object)
{
    qCDebug(kavroUserProfiles) << "fromJson";
    if (object.contains(certificateKey))
        localCertificate = object.value(certificateKey).toString();
    if (object.contains(enabledKey))
        enabled = object.value(enabledKey).toBool(false);
    if (object.contains(hostKey))
        host = object.value(hostKey).toString();
    // Unlike load(), this builds the loader even when the profile is disabled.
    loadProfileData();
}

void CertProfileInfo::loadProfileData()
{
    qCDebug(kavroUserProfiles) << "loadProfileData";
    try {
        // The UTF-8 bytes are a temporary that lives only until the end of this statement.
        loader = std::make_unique<CertificateLoader>(localCertificate.toUtf8().constData());
    } catch (const std::exception& error) {
        // A throwing constructor leaves the previous loader in place; without this reset the old
        // certificate would go on being served for the new text.
        loader.reset();
        qCWarning(kavroUserProfiles).noquote()
            << QStringLiteral("Error loading certificate and private key data: ") + QString::fromUtf8(error.what());
    }
}

bool CertProfileInfo::isValid() const
{
    return loader != nullptr;
}

// Deliberately stores nothing through the base interface; this profile is written by save().
void CertProfileInfo::saveProfile(QSettings&) const
{
}

QSslCertificate CertProfileInfo::getCertData() const
{
    if (!loader)
        return QSslCertificate();
    // The loader can still throw after it was built, so a valid profile may yield a null
    // certificate; callers have to check the result.
    try {
        return loader->getCertificate();
    } catch (const std::exception& error) {
        qCWarning(kavroUserProfiles) << error.what();
        return QSslCertificate();
    }
}

QSslKey CertProfileInfo::getPrivateKeyData() const
{
    if (!loader)
        return {};
    try {
        return loader->getPrivateKey();
    } catch (const std::exception& error) {
        qCWarning(kavroUserProfiles) << error.what();
        return {};
    }
}

QString CertProfileInfo::getHost() const
{
    return host;
}

void CertProfileInfo::setEnabled(bool enabled)
{
    // Changes only the flag: the loader stays as it is, and the setting is not written until
    // save().
    this->enabled = enabled;
}

bool CertProfileInfo::isEnabled() const
{
    return enabled;
}

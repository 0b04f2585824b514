/*
 * Adds the two fields of device profiles to the common profile data. The base constructor handles
 * the shared part first, then this one reads its own fields and hands on only the errors it added;
 * toJson likewise starts from the base's object and inserts its own keys.
 */
#include "ProfileCertData.h"

Q_LOGGING_CATEGORY(kavroProfileCertData, "kavroProfileCertData", QtDebugMsg)

namespace CustomConfig {

namespace {
const QString CertDataKey = QStringLiteral("cert_data");
const QString EnableDeviceVpnKey = QStringLiteral("enable_device_vpn");
} // namespace

ProfileCertData::ProfileCertData(const QJsonObject& object, QList<QString>& parentErrors,
                                 ValidationType validation)
    : ProfileData(object, parentErrors, validation)
{
    qCDebug(kavroProfileCertData) << "ProfileCertData";
    // The common steps have handed their errors on already; only the newer ones follow.
    const qsizetype firstNew = errors.size();
    parseEnabled(object);
    parseCertData(object);
    // The common keys are listed too, since the check runs over the whole object.
    checkUnexpectedKeys(kavroProfileCertData, object,
                        {QLatin1StringView("type"), QLatin1StringView("server"),
                         QLatin1StringView("cert_data"), QLatin1StringView("enable_device_vpn")});
    // With one error from the common part, firstNew is 1, so the parent does not receive that
    // error twice.
    appendErrorsTo(parentErrors, firstNew);
}

void ProfileCertData::parseEnabled(const QJsonObject& object)
{
    readBool(kavroProfileCertData, object, EnableDeviceVpnKey, enableDeviceVpn);
}

void ProfileCertData::parseCertData(const QJsonObject& object)
{
    readString(kavroProfileCertData, object, CertDataKey, certData);
}

QJsonObject ProfileCertData::toJson(const JsonReplacementOption& option) const
{
    qCDebug(kavroProfileCertData) << "toJson";
    QJsonObject result = ProfileData::toJson(option);
    result.insert(EnableDeviceVpnKey, enableDeviceVpn);
    result.insert(CertDataKey, certData);
    return result;
}

} // namespace CustomConfig

#include "AdministratorRun.h"

#include "Authorization.h"
#include "MessageType.h"

#include <QJsonDocument>
#include <QLoggingCategory>

// The printed answers keep the category that the windowed client's authorization page uses.
Q_LOGGING_CATEGORY(kavroAdministratorRun, "kavroProfileAuthorization", QtDebugMsg)

namespace {

// What the service answers in place of a document or a stored change it could not deliver.
const QString ServiceFailure = QStringLiteral("Error");
const QString ServiceSuccess = QStringLiteral("OK");

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

AdministratorRun::AdministratorRun(QObject* parent)
    : QObject(parent)
    , authorization(new Authorization(this))
    , deviceVpnAnswersPending(authorization->expectedDeviceVpnAnswers())
{
    connect(authorization, &Authorization::messageForUi, this, &AdministratorRun::onAnswer);
    connect(authorization, &Authorization::newControlMsg, this, &AdministratorRun::onControlMessage);
}

void AdministratorRun::start()
{
    authorization->start();
}

void AdministratorRun::onAnswer(const QJsonObject& answer)
{
    const QString message = answer.value(QLatin1String("message")).toString();
    switch (static_cast<MessageType>(answer.value(QLatin1String("message_type")).toInt())) {
    case MessageType::DeviceVpnConfig:
        onDeviceVpnConfig(answer);
        break;
    case MessageType::SetJsonConfigResponse:
        // Anything but "OK" is a refusal: "Error" when it could not be stored, or the
        // validation's {"errors": [...]}.
        if (message != ServiceSuccess) {
            authorization->failAdminRun(QStringLiteral("The service did not set the JSON config: ") + message);
            return;
        }
        qCInfo(kavroAdministratorRun) << "Setting JSON config:" << message;
        authorization->endAdministratorRun(0);
        break;
    case MessageType::ResetJsonConfigResponse:
        if (message != ServiceSuccess) {
            authorization->failAdminRun(QStringLiteral("The service did not reset the JSON config: ") + message);
            return;
        }
        qCInfo(kavroAdministratorRun) << "Reseting JSON config:" << message;
        authorization->endAdministratorRun(0);
        break;
    case MessageType::PrintJsonConfigResponse:
        onJsonConfigPrinted(answer);
        break;
    default:
        // The connection's own events (Device VPN flag and state, host) mean nothing here.
        break;
    }
}

void AdministratorRun::onDeviceVpnConfig(const QJsonObject& answer)
{
    const QJsonObject config = answer.value(QLatin1String("device_vpn_config_object")).toObject();
    // The service keeps its old settings when it cannot store a change, and says so.
    if (answer.value(QLatin1String("message")).toString() == ServiceFailure) {
        authorization->failAdminRun(QStringLiteral("The service could not save the DeviceVPN config; it keeps: ")
                                    + QString::fromUtf8(compact(config)));
        return;
    }
    qCInfo(kavroAdministratorRun) << "DeviceVpn config:" << compact(config);
    if (--deviceVpnAnswersPending <= 0)
        authorization->endAdministratorRun(0);
}

void AdministratorRun::onJsonConfigPrinted(const QJsonObject& answer)
{
    const QJsonValue config = answer.value(QLatin1String("message"));
    if (config.isObject()) {
        qCInfo(kavroAdministratorRun) << "JSON config:" << compact(config.toObject());
    } else if (config.toString() == ServiceFailure) {
        // No stored document, or one that does not validate (after a reset, for example).
        authorization->failAdminRun(QStringLiteral("The service holds no valid JSON config"));
        return;
    } else {
        qCInfo(kavroAdministratorRun) << "JSON config:" << config.toString();
    }
    authorization->endAdministratorRun(0);
}

void AdministratorRun::onControlMessage(const QString& subject, const QString& value)
{
    // The service serves one client at a time and closes every other connection unheard.
    if (subject == QLatin1String("isRunning"))
        authorization->failAdminRun(
            QStringLiteral("The service is serving another client and did not take the request: ") + value);
}

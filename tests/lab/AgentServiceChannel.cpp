/*
 * Brings a service process and a test client to a known starting point, connected and past the
 * greeting, and tells received reports apart by their type and state fields.
 */
#include "AgentServiceChannel.h"

#include <QDebug>

namespace lab {

QString agentServiceProgram()
{
    return QStringLiteral(KAVRO_BIN_DIR "/agent-service");
}

bool connectAndAwaitGreeting(ChannelClient& client)
{
    return client.connectToService() && client.waitForType(QStringLiteral("device_state"));
}

bool startServiceWithClient(ServiceProcess& service, std::unique_ptr<ChannelClient>& client, qsizetype* seen)
{
    if (!service.start()) {
        qWarning().noquote() << service.log();
        return false;
    }
    client = std::make_unique<ChannelClient>();
    // On failure here the service is not stopped and *seen keeps its old value.
    if (!connectAndAwaitGreeting(*client))
        return false;
    *seen = client->received.size();
    return true;
}

bool isAuthState(QJsonObject const& object, int state)
{
    // toInt() reads a missing or non-numeric state as 0.
    return object.value("type").toString() == "auth_state" && object.value("state").toInt() == state;
}

bool isDeviceState(QJsonObject const& object)
{
    return object.value("type").toString() == "device_state";
}

bool isDeviceState(QJsonObject const& object, int state)
{
    return isDeviceState(object) && object.value("state").toInt() == state;
}

} // namespace lab

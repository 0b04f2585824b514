#pragma once

#include "ChannelClient.h"
#include "ServiceProcess.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace lab {

// The agent-service program of this build.
QString agentServiceProgram();

// Connects the client and waits for the "device_state" every new client is greeted with.
bool connectAndAwaitGreeting(ChannelClient& client);

// Starts the service (its log goes to the test output when it does not start), connects a fresh
// client and moves *seen past the greeting, so that waits read only what comes after it.
bool startServiceWithClient(ServiceProcess& service, std::unique_ptr<ChannelClient>& client, qsizetype* seen);

// Whether the object is an "auth_state" (user session) or a "device_state" (Device VPN) report.
bool isAuthState(QJsonObject const& object, int state);
bool isDeviceState(QJsonObject const& object);
bool isDeviceState(QJsonObject const& object, int state);

} // namespace lab

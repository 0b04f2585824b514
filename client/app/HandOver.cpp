#include "HandOver.h"

#include "PipeServer.h"
#include "TLocalSocket.h"

#include <QLocalSocket>
#include <cstdio>
#include <memory>

namespace {
// How long a second start waits for the running client, for the connection and for the write.
constexpr int HandOverTimeoutMs = 30000;
// "type" 0 asks the running client to show its window.
constexpr int ShowWindowRequest = 0;
} // namespace

int handOverToRunningClient(const char* lockError)
{
    auto wrapper = std::make_unique<TLocalSocket>(new QLocalSocket());
    wrapper->connectToServer(PipeServer::userServerName(PipeServerName), QIODeviceBase::ReadWrite);
    if (wrapper->waitForConnected(HandOverTimeoutMs)) {
        wrapper->sendMessage({{QStringLiteral("type"), ShowWindowRequest}});
        wrapper->waitForBytesWritten(HandOverTimeoutMs);
        wrapper->disconnectFromServer();
    }
    std::fprintf(stderr, "%s\n", lockError);
    return 1;
}

/*
 * Acts as the server on a local socket: accept() keeps the newest connection as client, send()
 * writes JSON lines to it, and readLines() adds arriving objects to received. The waits poll
 * through QTest::qWaitFor, which processes events between checks; incoming data is handled only
 * while such a wait or another event loop runs. received keeps growing across clients, and a
 * caller passes from to skip what came earlier.
 */
#include "FakeServiceChannel.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace lab {

FakeServiceChannel::FakeServiceChannel(QObject* parent) : QObject(parent)
{
    connect(&server, &QLocalServer::newConnection, this, &FakeServiceChannel::accept);
}

bool FakeServiceChannel::listen(const QString& name)
{
    // listen() fails when a stale socket file still holds the name.
    QLocalServer::removeServer(name);
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    return server.listen(name);
}

void FakeServiceChannel::accept()
{
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        if (client)
            client->deleteLater();
        client = socket;
        connect(socket, &QLocalSocket::readyRead, this, &FakeServiceChannel::readLines);
    }
}

bool FakeServiceChannel::waitForClient(int timeoutMs)
{
    return QTest::qWaitFor([this] { return hasClient(); }, timeoutMs);
}

bool FakeServiceChannel::hasClient() const
{
    return client && client->state() == QLocalSocket::ConnectedState;
}

void FakeServiceChannel::send(const QJsonObject& object)
{
    if (!client)
        return;
    client->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    client->flush();
}

void FakeServiceChannel::dropClient()
{
    if (!client)
        return;
    client->disconnectFromServer();
    client->deleteLater();
    // Nulled at once, so hasClient() turns false and send() does nothing without waiting for the
    // deletion.
    client = nullptr;
}

void FakeServiceChannel::readLines()
{
    // sender() gives the socket that signalled, so lines from a replaced connection are still read
    // until it is deleted.
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    while (socket && socket->canReadLine()) {
        const QJsonDocument document = QJsonDocument::fromJson(socket->readLine());
        if (!document.isObject())
            continue;
        received.append(document.object());
        emit objectReceived(document.object());
    }
}

std::optional<QJsonObject> FakeServiceChannel::waitForType(const QString& type, int timeoutMs, qsizetype from)
{
    std::optional<QJsonObject> found;
    // The result of qWaitFor is not needed: found is set only when an object matched and stays
    // empty on a timeout.
    QTest::qWaitFor(
        [&] {
            for (qsizetype i = from; i < received.size(); ++i)
                if (received.at(i).value(QStringLiteral("type")).toString() == type) {
                    found = received.at(i);
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

std::optional<QJsonObject> FakeServiceChannel::waitForMessageType(int messageType, int timeoutMs, qsizetype from)
{
    std::optional<QJsonObject> found;
    QTest::qWaitFor(
        [&] {
            for (qsizetype i = from; i < received.size(); ++i) {
                const QJsonValue value = received.at(i).value(QStringLiteral("message_type"));
                // An object without the field would read as 0 through toInt(); isDouble() keeps it
                // from matching message type 0.
                if (value.isDouble() && value.toInt() == messageType) {
                    found = received.at(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

} // namespace lab

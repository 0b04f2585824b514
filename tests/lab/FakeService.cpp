/*
 * Plays the server on a local socket, exchanging JSON objects one per line. The newConnection
 * handler keeps the latest socket in client, readLines() records what that socket sends, and the
 * waits run nested event loops until a signal or the deadline ends them. received and connections
 * run on across clients, so after a reconnect they still include what came before.
 */
#include "FakeService.h"

#include "TimeScale.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

namespace lab {

FakeService::FakeService(QObject* parent)
    : QObject(parent)
{
    connect(&server, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections; each later one replaces the client
        // before it, though connections counts them all.
        while (QLocalSocket* next = server.nextPendingConnection()) {
            if (client)
                client->deleteLater();
            client = next;
            ++connections;
            connect(next, &QLocalSocket::readyRead, this, &FakeService::readLines);
            emit clientConnected();
        }
    });
}

FakeService::~FakeService()
{
    close();
}

bool FakeService::listen(const QString& name)
{
    // A socket file left behind by a crashed process would make listen() fail.
    QLocalServer::removeServer(name);
    // Lets clients running as other users connect; the option must be set before listen().
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    return server.listen(name);
}

void FakeService::close()
{
    dropClient();
    server.close();
}

bool FakeService::hasClient() const
{
    return client && client->state() == QLocalSocket::ConnectedState;
}

bool FakeService::waitForClient(int timeoutMs)
{
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    while (!hasClient() && !deadline.hasExpired()) {
        QEventLoop loop;
        connect(this, &FakeService::clientConnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(qMax<qint64>(1, deadline.remainingTime()), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return hasClient();
}

void FakeService::send(const QJsonObject& object)
{
    if (!client)
        return;
    client->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    client->flush();
}

void FakeService::dropClient()
{
    if (!client)
        return;
    // Once disconnected, the old socket can no longer call readLines() while it waits for its
    // deletion.
    client->disconnect(this);
    client->abort();
    client->deleteLater();
    client = nullptr;
}

void FakeService::readLines()
{
    // A slot on objectReceived may call dropClient(), which nulls client, so it is tested again on
    // each round.
    while (client && client->canReadLine()) {
        const QJsonDocument document = QJsonDocument::fromJson(client->readLine());
        if (!document.isObject())
            continue;
        received.append(document.object());
        emit objectReceived(document.object());
    }
}

bool FakeService::waitForCount(qsizetype count, int timeoutMs)
{
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    while (received.size() < count && !deadline.hasExpired()) {
        QEventLoop loop;
        connect(this, &FakeService::objectReceived, &loop, &QEventLoop::quit);
        QTimer::singleShot(qMax<qint64>(1, deadline.remainingTime()), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return received.size() >= count;
}

bool FakeService::staysSilent(int ms)
{
    const qsizetype before = received.size();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return received.size() == before;
}

} // namespace lab

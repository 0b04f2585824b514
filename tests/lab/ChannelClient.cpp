/*
 * Talks to a local socket in lines of compact JSON and lets a test wait for what comes back.
 * readLines() appends each parsed object to received and then emits objectReceived; the waits look
 * through that list and, between looks, run a nested event loop in waitForNext(). Nothing here
 * removes objects from received, so an index into it stays valid and an object can still be found
 * long after it came.
 */
#include "ChannelClient.h"

#include "TimeScale.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QEventLoop>
#include <QTimer>

namespace lab {

ChannelClient::ChannelClient(QString serverName, QObject* parent)
    : QObject(parent)
    , serverName(std::move(serverName))
{
    connect(&socket, &QLocalSocket::readyRead, this, &ChannelClient::readLines);
}

bool ChannelClient::connectToService(int timeoutMs)
{
    // Until the server listens, each try is refused at once.
    return waitUntil([this] {
        socket.connectToServer(serverName);
        if (socket.waitForConnected(scaledMs(1000)))
            return true;
        // A failed try may leave the socket still connecting; abort() resets it so that the next
        // connectToServer() starts afresh.
        socket.abort();
        return false;
    }, timeoutMs);
}

void ChannelClient::send(const QJsonObject& object)
{
    sendLine(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void ChannelClient::sendLine(const QByteArray& line)
{
    socket.write(line);
    socket.flush();
}

void ChannelClient::disconnectFromService()
{
    socket.disconnectFromServer();
}

void ChannelClient::readLines()
{
    // One readyRead can bring several lines or part of one; an unfinished line stays buffered
    // until its newline comes.
    while (socket.canReadLine()) {
        const QByteArray line = socket.readLine();
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject()) {
            badLines.append(line);
            continue;
        }
        received.append(document.object());
        emit objectReceived(document.object());
    }
}

std::optional<qsizetype> ChannelClient::waitForIndex(const std::function<bool(const QJsonObject&)>& match,
                                                     int timeoutMs, qsizetype from)
{
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    for (;;) {
        // The scan comes before the deadline check, so objects already received, or arriving
        // during the last wait, still count when time is up.
        for (qsizetype i = from; i < received.size(); ++i)
            if (match(received.at(i)))
                return i;
        from = received.size();
        if (deadline.hasExpired())
            return std::nullopt;
        waitForNext(deadline);
    }
}

std::optional<QJsonObject> ChannelClient::waitFor(const std::function<bool(const QJsonObject&)>& match,
                                                  int timeoutMs, qsizetype from)
{
    const auto index = waitForIndex(match, timeoutMs, from);
    return index ? std::optional<QJsonObject>(received.at(*index)) : std::nullopt;
}

std::optional<QJsonObject> ChannelClient::takeNext(const std::function<bool(const QJsonObject&)>& match,
                                                   qsizetype* position, int timeoutMs)
{
    // With *position 2 and a match at index 4, *position becomes 5 and objects 2 and 3 are passed
    // over; a timeout leaves it unchanged.
    const auto index = waitForIndex(match, timeoutMs, *position);
    if (!index)
        return std::nullopt;
    *position = *index + 1;
    return received.at(*index);
}

bool ChannelClient::waitForNext(const QDeadlineTimer& deadline)
{
    if (deadline.hasExpired())
        return false;
    QEventLoop loop;
    bool arrived = false;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The object is already in received when the signal comes, and readLines() finishes its loop
    // before exec() returns, so one wait may add several objects.
    connect(this, &ChannelClient::objectReceived, &loop, [&] { arrived = true; loop.quit(); });
    connect(&socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    timer.start(int(qMax<qint64>(1, deadline.remainingTime())));
    loop.exec();
    return arrived;
}

std::optional<QJsonObject> ChannelClient::waitForType(const QString& type, int timeoutMs, qsizetype from)
{
    return waitFor([&type](const QJsonObject& o) { return o.value(QStringLiteral("type")).toString() == type; },
                   timeoutMs, from);
}

std::optional<QJsonObject> ChannelClient::waitForMessageType(int messageType, int timeoutMs, qsizetype from)
{
    return waitFor(
        [messageType](const QJsonObject& o) {
            // toInt() gives 0 for a missing field, so without isDouble() a wait for message type 0
            // would match objects that have none.
            const QJsonValue value = o.value(QStringLiteral("message_type"));
            return value.isDouble() && value.toInt() == messageType;
        },
        timeoutMs, from);
}

bool ChannelClient::waitForCount(qsizetype count, int timeoutMs)
{
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    // waitForNext() also returns false when the peer hangs up; only an expired deadline ends this
    // wait early.
    while (received.size() < count)
        if (!waitForNext(deadline) && deadline.hasExpired())
            return false;
    return true;
}

bool ChannelClient::staysSilent(int ms)
{
    const qsizetype before = received.size();
    // The time is used as given, without scaledMs(), and the loop runs it out even after an object
    // has arrived.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        waitForNext(deadline);
    return received.size() == before;
}

bool ChannelClient::waitForDisconnected(int timeoutMs)
{
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    while (socket.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired())
        waitForNext(deadline);
    return socket.state() == QLocalSocket::UnconnectedState;
}

bool ChannelClient::isConnected() const
{
    return socket.state() == QLocalSocket::ConnectedState;
}

} // namespace lab

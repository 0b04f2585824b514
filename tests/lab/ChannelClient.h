#pragma once

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace lab {

// A test client of the service's JSON-lines socket: sends objects or raw lines and records
// every object that arrives, in order.
class ChannelClient : public QObject {
    Q_OBJECT
public:
    static constexpr const char* DefaultServerName = "/tmp/Kavro";

    explicit ChannelClient(QString serverName = QString::fromLatin1(DefaultServerName), QObject* parent = nullptr);

    // Connects, retrying while nobody listens yet.
    bool connectToService(int timeoutMs = 5000);
    void send(const QJsonObject& object);
    void sendLine(const QByteArray& line);
    void disconnectFromService();

    // Waits until at least `count` objects have arrived in all.
    bool waitForCount(qsizetype count, int timeoutMs = 5000);
    // The first object from index `from` on that matches, waiting for it to arrive.
    std::optional<QJsonObject> waitFor(const std::function<bool(const QJsonObject&)>& match, int timeoutMs = 5000,
                                       qsizetype from = 0);
    // Like waitFor from *position on; a match moves *position just past it, so that successive
    // calls read the stream in order.
    std::optional<QJsonObject> takeNext(const std::function<bool(const QJsonObject&)>& match, qsizetype* position,
                                        int timeoutMs = 5000);
    // Objects of the given "type", or with the given "message_type" when `type` is a number.
    std::optional<QJsonObject> waitForType(const QString& type, int timeoutMs = 5000, qsizetype from = 0);
    std::optional<QJsonObject> waitForMessageType(int messageType, int timeoutMs = 5000, qsizetype from = 0);
    // True when nothing more arrives within the time.
    bool staysSilent(int ms);
    bool waitForDisconnected(int timeoutMs = 5000);
    bool isConnected() const;

    QList<QJsonObject> received;
    QList<QByteArray> badLines;

signals:
    void objectReceived(QJsonObject object);

private:
    void readLines();
    std::optional<qsizetype> waitForIndex(const std::function<bool(const QJsonObject&)>& match, int timeoutMs,
                                          qsizetype from);
    // Runs the event loop until an object arrives, the peer hangs up or the deadline passes.
    bool waitForNext(const QDeadlineTimer& deadline);

    QString serverName;
    QLocalSocket socket;
};

} // namespace lab

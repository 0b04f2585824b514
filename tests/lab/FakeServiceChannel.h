#pragma once

#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

namespace lab {

// The service's end of the client channel, played by a test: listens on the socket name,
// takes the latest client, records every object the client sends and sends objects back.
// Meant for a private /tmp (enterPrivateTmp) when it listens on "/tmp/Kavro".
class FakeServiceChannel : public QObject {
    Q_OBJECT
public:
    explicit FakeServiceChannel(QObject* parent = nullptr);

    bool listen(const QString& name = QStringLiteral("/tmp/Kavro"));
    bool waitForClient(int timeoutMs = 5000);
    bool hasClient() const;
    void send(const QJsonObject& object);
    // Hangs up on the current client.
    void dropClient();

    // The first object from index `from` on with this "type" (or, for a number, this
    // "message_type"), waiting for it to arrive.
    std::optional<QJsonObject> waitForType(const QString& type, int timeoutMs = 5000, qsizetype from = 0);
    std::optional<QJsonObject> waitForMessageType(int messageType, int timeoutMs = 5000, qsizetype from = 0);

    QList<QJsonObject> received;

signals:
    void objectReceived(QJsonObject object);

private:
    void accept();
    void readLines();

    QLocalServer server;
    QPointer<QLocalSocket> client;
};

} // namespace lab

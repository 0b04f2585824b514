#pragma once

#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>

namespace lab {

// The service's end of the client channel, played by the test: listens on the socket name,
// takes one client at a time, records the objects it sends and answers what the test says.
class FakeService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* DefaultServerName = "/tmp/Kavro";

    explicit FakeService(QObject* parent = nullptr);
    ~FakeService() override;

    bool listen(const QString& name = QString::fromLatin1(DefaultServerName));
    void close();

    bool waitForClient(int timeoutMs = 5000);
    bool hasClient() const;
    void send(const QJsonObject& object);
    // Hangs up on the current client.
    void dropClient();

    // Waits until at least `count` objects have arrived in all.
    bool waitForCount(qsizetype count, int timeoutMs = 5000);
    // True when no new object arrives within the time.
    bool staysSilent(int ms);

    QList<QJsonObject> received;
    int connections = 0;

signals:
    void objectReceived(QJsonObject object);
    void clientConnected();

private:
    void readLines();

    QLocalServer server;
    QPointer<QLocalSocket> client;
};

} // namespace lab

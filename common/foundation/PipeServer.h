#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QString>

// The running client's hand-over server: later starts of the client by the same user connect
// and send one JSON object. The server is per user (its socket lies in a place of that user's
// and only peers with the same effective uid are served).
class PipeServer : public QObject {
    Q_OBJECT
public:
    explicit PipeServer(QObject* parent = nullptr);
    ~PipeServer() override;

    // Listens on the per-user socket for the name; false when already listening or on failure.
    bool start(const QString& name);

    // The full socket path for a name, for the current user; the connecting side uses it too.
    static QString userServerName(const QString& name);

signals:
    void newMessage(QJsonObject jObj);

public slots:
    void onSocketConnected();

private:
    QLocalServer server;
};

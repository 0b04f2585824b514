#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <initializer_list>
#include <utility>

// One connected local socket carrying JSON objects, one compact object per line.
class TLocalSocket : public QObject {
    Q_OBJECT
public:
    // Largest unfinished line kept waiting before "Too long line" is reported: room for the
    // largest legal message, a 1 MiB JSON configuration with its envelope and escaping.
    static constexpr qint64 MaxLineLength = 4 * 1024 * 1024;
    // Most unsent bytes held for a peer that does not read: a few of the largest messages.
    static constexpr qint64 MaxUnsentBytes = 2 * MaxLineLength;

    // Takes ownership of the heap-allocated socket.
    explicit TLocalSocket(QLocalSocket* socket);
    ~TLocalSocket() override;

    void sendMessage(const QJsonObject& object);
    void sendMessage(const std::initializer_list<std::pair<QString, QJsonValue>>& pairs);

    static QString getPlatformSpecificServerName();

    void connectToServer(const QString& name, QIODeviceBase::OpenMode mode = QIODeviceBase::ReadWrite);
    void disconnectFromServer();
    QString serverName() const;
    qintptr socketDescriptor() const;
    bool waitForConnected(int msecs = 30000);
    bool waitForBytesWritten(int msecs = 30000);

    QString errorString() const;
    int error() const;
    void emitError(QLocalSocket::LocalSocketError code, const QString& text);

signals:
    void connected();
    void disconnected();
    void errorOccurred(QLocalSocket::LocalSocketError socketError);
    void newMessage(QJsonObject object);

public slots:
    void onErrorOccurred(QLocalSocket::LocalSocketError socketError);

private:
    void readLines();
    void recordError(QLocalSocket::LocalSocketError code, const QString& text);
    // Reports the error, then drops whatever is buffered and closes the connection.
    void failAndClose(const QString& text);

    QLocalSocket* socket = nullptr;
    QString lastErrorString;
    int lastError = -1;
};

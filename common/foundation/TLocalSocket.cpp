/*
 * Frames JSON objects as newline-terminated lines over a local socket that it owns. Incoming data
 * goes from readyRead through readLines() to newMessage, and sendMessage() does the reverse.
 * Failures are stored before errorOccurred is emitted, so a slot can already read error() and
 * errorString(). Slots may delete the wrapper during a signal, which is why the code checks a
 * QPointer before touching members again.
 */
#include "TLocalSocket.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>

// The socket must not be null: the forwarding methods use it unchecked.
TLocalSocket::TLocalSocket(QLocalSocket* socket) : socket(socket)
{
    connect(socket, &QLocalSocket::connected, this, &TLocalSocket::connected);
    connect(socket, &QLocalSocket::disconnected, this, &TLocalSocket::disconnected);
    connect(socket, &QLocalSocket::readyRead, this, &TLocalSocket::readLines);
    connect(socket, &QLocalSocket::errorOccurred, this, &TLocalSocket::onErrorOccurred);
}

TLocalSocket::~TLocalSocket()
{
    if (socket) {
        // Closing emits signals; none may reach this half-destroyed wrapper.
        socket->disconnect(this);
        delete socket;
    }
}

void TLocalSocket::sendMessage(const QJsonObject& object)
{
    QByteArray data = QJsonDocument(object).toJson(QJsonDocument::Compact);
    data.append('\n');
    // Checked before writing, so a refused message leaves no partial line in the buffer. The new
    // message counts too: with 8 MiB allowed, 7 MiB waiting plus 2 MiB more closes the connection.
    if (socket->bytesToWrite() + data.size() > MaxUnsentBytes) {
        // A peer that never reads would otherwise grow this process without bound.
        failAndClose(QStringLiteral("Can't write to socket whole message"));
        return;
    }
    if (socket->write(data) != data.size()) {
        recordError(QLocalSocket::OperationError, QStringLiteral("Can't write to socket whole message"));
        emit errorOccurred(QLocalSocket::OperationError);
    }
}

void TLocalSocket::sendMessage(const std::initializer_list<std::pair<QString, QJsonValue>>& pairs)
{
    QJsonObject object;
    // With a repeated key the last pair wins, as insert() replaces the earlier value.
    for (const auto& [key, value] : pairs)
        object.insert(key, value);
    sendMessage(object);
}

QString TLocalSocket::getPlatformSpecificServerName()
{
    // A name that starts with a slash is used by QLocalSocket on Unix as the full path of the
    // socket.
    return QStringLiteral("/tmp/Kavro");
}

void TLocalSocket::connectToServer(const QString& name, QIODeviceBase::OpenMode mode)
{
    // The outcome arrives through connected or errorOccurred, or can be awaited with
    // waitForConnected().
    socket->connectToServer(name, mode);
}

void TLocalSocket::disconnectFromServer()
{
    socket->disconnectFromServer();
}

QString TLocalSocket::serverName() const
{
    return socket->serverName();
}

qintptr TLocalSocket::socketDescriptor() const
{
    return socket->socketDescriptor();
}

bool TLocalSocket::waitForConnected(int msecs)
{
    return socket->waitForConnected(msecs);
}

bool TLocalSocket::waitForBytesWritten(int msecs)
{
    return socket->waitForBytesWritten(msecs);
}

QString TLocalSocket::errorString() const
{
    return lastErrorString;
}

int TLocalSocket::error() const
{
    // Stays -1 until the first error, and a later success does not clear it.
    return lastError;
}

void TLocalSocket::emitError(QLocalSocket::LocalSocketError code, const QString& text)
{
    recordError(code, text);
    emit errorOccurred(code);
}

void TLocalSocket::onErrorOccurred(QLocalSocket::LocalSocketError socketError)
{
    recordError(socketError, socket ? socket->errorString()
                                    : QStringLiteral("Failed to get socket error string. Socket is null."));
    emit errorOccurred(socketError);
}

// The limit applies only to a line that has not ended yet. Such a line ends the connection: its
// bytes are dropped, so a connection never holds more than the limit and one read.
void TLocalSocket::readLines()
{
    // A receiver may delete this wrapper while handling a message.
    const QPointer<TLocalSocket> self(this);
    // The pointer is tested first on each round because the newMessage receiver may have deleted
    // this object, and its socket with it.
    while (self && socket->canReadLine()) {
        const QByteArray line = socket->readLine();
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        // An empty line ends up here too, since it holds no JSON value. Returning straight after
        // emitError() matters, as its receiver may have deleted this object.
        if (document.isNull()) {
            emitError(QLocalSocket::OperationError, QStringLiteral("Protocol error at %1: %2")
                                                        .arg(parseError.offset)
                                                        .arg(parseError.errorString()));
            return;
        }
        // Reached by a line that is valid JSON with an array at its root.
        if (!document.isObject()) {
            emitError(QLocalSocket::OperationError, QStringLiteral("Protocol error. Root is not an object."));
            return;
        }
        emit newMessage(document.object());
    }
    // The loop has taken out the complete lines, so what remains is one unfinished line. Exactly
    // 4194304 bytes are still accepted; one more closes the connection.
    if (self && socket->bytesAvailable() > MaxLineLength)
        failAndClose(QStringLiteral("Too long line"));
}

void TLocalSocket::failAndClose(const QString& text)
{
    const QPointer<TLocalSocket> self(this);
    emitError(QLocalSocket::OperationError, text);
    // The error's receiver may have deleted the wrapper or closed the connection itself; then
    // there is nothing left to abort.
    if (!self || socket->state() == QLocalSocket::UnconnectedState)
        return;
    // abort() closes at once, whereas disconnectFromServer() would first wait for pending data to
    // be written, which a peer that does not read could hold up.
    socket->abort();
}

void TLocalSocket::recordError(QLocalSocket::LocalSocketError code, const QString& text)
{
    lastError = code;
    lastErrorString = text;
}

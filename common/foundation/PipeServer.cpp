/*
 * Accepts local connections from processes of the same user and passes on the JSON objects they
 * send. start derives a per-user socket path, listens there and routes new connections to
 * onSocketConnected, which checks the peer, wraps the socket and forwards the wrapper's messages
 * as the server's own signal.
 */
#include "PipeServer.h"

#include "PeerCredentials.h"
#include "TLocalSocket.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(kavroPipeServer, "kavroPipeServer", QtDebugMsg)

namespace {

// The user's private runtime directory when it really is one (owned by the user, mode 0700).
QString privateRuntimeDirectory()
{
    const QByteArray directory = qgetenv("XDG_RUNTIME_DIR");
    if (directory.isEmpty() || !directory.startsWith('/'))
        return {};
    struct stat info {};
    // Any group or other permission bit disqualifies the directory: 0700 & 077 is 0, while 0750
    // leaves 050.
    if (stat(directory.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()
        || (info.st_mode & 077) != 0)
        return {};
    return QString::fromLocal8Bit(directory);
}

bool peerIsSameUser(QLocalSocket* socket)
{
    uid_t uid = 0;
    gid_t gid = 0;
    // A failed credential lookup counts as a different user, so the connection is refused.
    return platform::getPeerEid(int(socket->socketDescriptor()), &uid, &gid) == 0 && uid == geteuid();
}

} // namespace

PipeServer::PipeServer(QObject* parent) : QObject(parent) {}

PipeServer::~PipeServer() = default;

QString PipeServer::userServerName(const QString& name)
{
    const QString runtime = privateRuntimeDirectory();
    if (!runtime.isEmpty())
        return runtime + QLatin1Char('/') + name;
    // The uid keeps users apart in a shared temporary directory: name "x" for uid 1000 ends in
    // "x-1000".
    return QDir::tempPath() + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(geteuid());
}

bool PipeServer::start(const QString& name)
{
    qCDebug(kavroPipeServer) << "start" << name;
    if (server.isListening()) {
        qCCritical(kavroPipeServer).noquote() << "Server socket is already listening. Server name: " + name;
        return false;
    }
    const QString path = userServerName(name);
    // A socket file left by a crashed process would make listen fail. The isListening test must
    // come first, or a second call would remove this server's own live socket.
    QLocalServer::removeServer(path);
    // Only the same user may hand over; the peer check below enforces it on every connection.
    server.setSocketOptions(QLocalServer::UserAccessOption);
    // start may be called again after a failed listen; the unique connection keeps the slot from
    // running twice per client.
    connect(&server, &QLocalServer::newConnection, this, &PipeServer::onSocketConnected, Qt::UniqueConnection);
    if (!server.listen(path)) {
        qCCritical(kavroPipeServer).noquote() << "Failed to listen on server socket. Server name: " + name
                + ". Error: " + server.errorString();
        return false;
    }
    return true;
}

void PipeServer::onSocketConnected()
{
    qCDebug(kavroPipeServer) << "onSocketConnected";
    QLocalSocket* socket = server.nextPendingConnection();
    if (!socket) {
        qCCritical(kavroPipeServer) << "Invalid scoket";
        return;
    }
    if (!peerIsSameUser(socket)) {
        qCWarning(kavroPipeServer) << "Refused a hand-over connection from another user";
        // abort closes at once without waiting for unsent data. Without deleteLater the refused
        // socket would remain a child of the server.
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The wrapper becomes the socket's only owner, so the server never deletes it a second time;
    // the wrapper itself goes with this server at the latest.
    socket->setParent(nullptr);
    auto* wrapper = new TLocalSocket(socket);
    wrapper->setParent(this);
    const QPointer<TLocalSocket> weak(wrapper);
    connect(wrapper, &TLocalSocket::errorOccurred, this, [weak](QLocalSocket::LocalSocketError code) {
        if (weak)
            qCWarning(kavroPipeServer).noquote()
                << QStringLiteral("Error code: %1 message: %2").arg(int(code)).arg(weak->errorString());
    });
    connect(wrapper, &TLocalSocket::newMessage, this, &PipeServer::newMessage);
    // Deletion waits for the event loop because the wrapper is still emitting this signal.
    connect(wrapper, &TLocalSocket::disconnected, wrapper, &QObject::deleteLater);
}

#include "DataPeer.h"

#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace {

void report(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

bool DataPeer::start(Options const& chosen, QString* error)
{
    options = chosen;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(options.serverCertificate);
    configuration.setPrivateKey(options.serverKey);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setCaCertificates({options.clientCertificate});
    configuration.setAllowedNextProtocols({QByteArrayLiteral("sctp")});
    server.setSslConfiguration(configuration);
    server.setSupportedSubprotocols({QStringLiteral("data")});
    connect(&server, &QWebSocketServer::newConnection, this, &DataPeer::onNewConnection);
    connect(&server, &QWebSocketServer::peerVerifyError, this,
            [](QSslError const& problem) { report("refused certificate: " + problem.errorString()); });
    connect(&server, &QWebSocketServer::sslErrors, this, [](QList<QSslError> const& problems) {
        for (QSslError const& problem : problems)
            report("refused certificate: " + problem.errorString());
    });
    if (!server.listen(QHostAddress::AnyIPv4, options.port)) {
        *error = server.errorString();
        return false;
    }
    if (!tun.open(options.tunName, options.tunAddress, error))
        return false;
    connect(&tun, &PeerTun::packetRead, this, &DataPeer::onPacketRead);
    QHostAddress const tunAddress(options.tunAddress.section('/', 0, 0));
    if (options.echoPort != 0) {
        if (!echoServer.listen(tunAddress, options.echoPort)) {
            *error = echoServer.errorString();
            return false;
        }
        connect(&echoServer, &QTcpServer::newConnection, this, &DataPeer::onEchoConnection);
    }
    report("ready");
    return true;
}

void DataPeer::onNewConnection()
{
    while (QWebSocket* socket = server.nextPendingConnection()) {
        socket->setParent(this);
        QString const alpn = QString::fromLatin1(socket->sslConfiguration().nextNegotiatedProtocol());
        QString const path = socket->requestUrl().path();
        report(QStringLiteral("connection path=%1 host=%2 origin=%3 subprotocol=%4 alpn=%5 client=%6")
                   .arg(path, QString::fromUtf8(socket->request().rawHeader("Host")), socket->origin(),
                        socket->subprotocol(), alpn,
                        socket->sslConfiguration().peerCertificate().subjectInfo(QSslCertificate::CommonName).join(',')));
        if (alpn != "sctp" || socket->subprotocol() != "data" || path != "/") {
            report("refused connection");
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            continue;
        }
        if (options.frameSize != 0)
            socket->setOutgoingFrameSize(options.frameSize);
        connect(socket, &QWebSocket::binaryMessageReceived, this, &DataPeer::onBinaryMessage);
        connect(socket, &QWebSocket::disconnected, this, [socket] {
            report("closed");
            socket->deleteLater();
        });
        client = socket;
        if (options.closeCode != 0) {
            QTimer::singleShot(100, socket, [this, socket] {
                socket->close(QWebSocketProtocol::CloseCode(options.closeCode), options.closeReason);
            });
        }
    }
}

void DataPeer::onBinaryMessage(QByteArray const& message)
{
    int const version = message.isEmpty() ? 0 : static_cast<unsigned char>(message.at(0)) >> 4;
    if (version != 4)
        report(QStringLiteral("message version=%1 length=%2").arg(version).arg(message.size()));
    if (version == 4 || version == 6)
        tun.write(message);
}

void DataPeer::onPacketRead(QByteArray const& packet)
{
    if (client && client->state() == QAbstractSocket::ConnectedState)
        client->sendBinaryMessage(packet);
}

void DataPeer::onEchoConnection()
{
    while (QTcpSocket* connection = echoServer.nextPendingConnection()) {
        connect(connection, &QTcpSocket::readyRead, connection, [connection] { connection->write(connection->readAll()); });
        connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    }
}

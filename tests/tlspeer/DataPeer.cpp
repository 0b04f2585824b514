/*
 * Bridges WebSocket clients over TLS to a tun device and acts out scripted behaviour towards each
 * accepted client. start() must come first: it copies the options, opens the listeners and the
 * device, and prints "ready"; from then on the event loop drives everything. Binary messages
 * holding IP packets go to the tun device, and packets read from it go to the socket held in
 * `client`, which each accepted connection replaces. The stored options decide, connection by
 * connection, whether bursts, datagrams, a ping or a close follow the handshake.
 */
#include "DataPeer.h"

#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// Flushed line by line because stdout is fully buffered when it is a pipe, and a process waiting
// for a line would not see it in time.
void report(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The ones' complement checksum of IP and TCP over big-endian 16-bit words. The checksum field
// inside `bytes` must still be zero, or it would be summed too.
std::uint16_t internetChecksum(QByteArray const& bytes)
{
    std::uint32_t sum = 0;
    for (qsizetype at = 0; at + 1 < bytes.size(); at += 2)
        sum += qFromBigEndian<quint16>(bytes.constData() + at);
    // An odd last byte counts as the high half of a word padded with zero: 0x12 adds 0x1200.
    if (bytes.size() % 2 != 0)
        sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.back())) << 8;
    // Folds the carries back in. One round may not do: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and
    // only the second round gives 1.
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// One IPv4 TCP segment with an ACK, valid checksums and `payload` bytes of data.
QByteArray tcpSegment(quint32 source, quint32 destination, quint32 sequence, quint16 id, int payload)
{
    constexpr int IpHeader = 20;
    constexpr int TcpHeader = 20;
    // The zero fill matters: both checksum fields must read as zero while their sums are computed,
    // and fields not set below stay zero.
    QByteArray packet(IpHeader + TcpHeader + payload, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(packet.data());
    // Version 4 in the upper four bits and a header length of five 32-bit words, 20 bytes, in the
    // lower four.
    bytes[0] = 0x45;
    qToBigEndian<quint16>(static_cast<quint16>(packet.size()), bytes + 2);
    qToBigEndian<quint16>(id, bytes + 4);
    bytes[8] = 64;
    bytes[9] = 6; // TCP
    qToBigEndian(source, bytes + 12);
    qToBigEndian(destination, bytes + 16);
    // Comes after the other IP header fields, since the sum covers all 20 bytes.
    qToBigEndian(internetChecksum(packet.left(IpHeader)), bytes + 10);
    unsigned char* tcp = bytes + IpHeader;
    qToBigEndian<quint16>(40000, tcp);
    qToBigEndian<quint16>(9, tcp + 2);
    qToBigEndian(sequence, tcp + 4);
    qToBigEndian<quint32>(1, tcp + 8);
    // The header length in 32-bit words belongs in the upper four bits: 20 / 4 = 5 gives 0x50.
    tcp[12] = (TcpHeader / 4) << 4;
    tcp[13] = 0x10; // ACK
    qToBigEndian<quint16>(1024, tcp + 14);
    for (int at = 0; at < payload; ++at)
        tcp[TcpHeader + at] = static_cast<unsigned char>(at);
    // The TCP checksum also covers a pseudo header: both addresses (8 bytes from offset 12), a
    // zero, protocol 6 and the TCP length. The segment is copied in after its data is written and
    // while its own checksum is still zero.
    QByteArray pseudo = packet.mid(12, 8);
    pseudo.append('\0').append('\6');
    char length[2];
    qToBigEndian<quint16>(static_cast<quint16>(TcpHeader + payload), length);
    pseudo.append(length, 2).append(packet.mid(IpHeader));
    qToBigEndian(internetChecksum(pseudo), tcp + 16);
    return packet;
}

// One IPv4 UDP datagram without a checksum whose payload is `size` bytes of `fill`.
QByteArray udpDatagram(quint32 source, quint32 destination, quint16 port, int size, char fill)
{
    constexpr int IpHeader = 20;
    constexpr int UdpHeader = 8;
    QByteArray packet(IpHeader + UdpHeader + size, fill);
    auto* bytes = reinterpret_cast<unsigned char*>(packet.data());
    // The constructor filled the headers with `fill` as well, so they are cleared before any field
    // is set. The UDP checksum stays zero, which in IPv4 means that none was computed.
    std::fill(bytes, bytes + IpHeader + UdpHeader, 0);
    bytes[0] = 0x45;
    qToBigEndian<quint16>(static_cast<quint16>(packet.size()), bytes + 2);
    bytes[8] = 64;
    bytes[9] = 17; // UDP
    qToBigEndian(source, bytes + 12);
    qToBigEndian(destination, bytes + 16);
    qToBigEndian(internetChecksum(packet.left(IpHeader)), bytes + 10);
    qToBigEndian<quint16>(40000, bytes + IpHeader);
    qToBigEndian(port, bytes + IpHeader + 2);
    qToBigEndian<quint16>(static_cast<quint16>(UdpHeader + size), bytes + IpHeader + 4);
    return packet;
}

} // namespace

// Returns false with *error set when a listener or the tun device cannot be opened. A successful
// call still needs a running event loop before any client is served.
bool DataPeer::start(Options const& chosen, QString* error)
{
    options = chosen;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(options.serverCertificate);
    configuration.setPrivateKey(options.serverKey);
    // In server mode this demands a certificate from the client. The CA list set next replaces the
    // system's, so a certificate has to verify against the expected one alone.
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
    // Opened before the echo server, which binds to the address that the device only gets here.
    if (!tun.open(options.tunName, options.tunAddress, !options.quietTun, error))
        return false;
    connect(&tun, &PeerTun::packetRead, this, &DataPeer::onPacketRead);
    // Drops the prefix length, so "a.b.c.d/24" gives "a.b.c.d".
    QHostAddress const tunAddress(options.tunAddress.section('/', 0, 0));
    if (options.echoPort != 0) {
        if (!echoServer.listen(tunAddress, options.echoPort)) {
            *error = echoServer.errorString();
            return false;
        }
        connect(&echoServer, &QTcpServer::newConnection, this, &DataPeer::onEchoConnection);
    }
    // Printed only once all configured listeners and the device are up, so a reader may take it as
    // the signal to connect.
    report("ready");
    return true;
}

void DataPeer::onNewConnection()
{
    // Takes every waiting connection, as several may have queued up by the time the slot runs.
    while (QWebSocket* socket = server.nextPendingConnection()) {
        socket->setParent(this);
        QString const alpn = QString::fromLatin1(socket->sslConfiguration().nextNegotiatedProtocol());
        QString const path = socket->requestUrl().path();
        report(QStringLiteral("connection path=%1 host=%2 origin=%3 subprotocol=%4 alpn=%5 client=%6")
                   .arg(path, QString::fromUtf8(socket->request().rawHeader("Host")), socket->origin(),
                        socket->subprotocol(), alpn,
                        socket->sslConfiguration().peerCertificate().subjectInfo(QSslCertificate::CommonName).join(',')));
        // The TLS and WebSocket handshakes are already complete here, so a mismatch is answered
        // with a close code. Leaving the loop body at this point keeps the refused socket from
        // being wired to the tun device or becoming `client`.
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
        // Packets from the tun device now go to this socket alone, while an earlier client that is
        // still connected can go on sending into the device. The QPointer turns null when the
        // socket is deleted.
        client = socket;
        // The socket is the timer's context, so the call is dropped if the socket is destroyed
        // within the 100 ms and the captured pointer is not used after that. The timers below rely
        // on the same rule.
        if (options.burstCount > 0)
            QTimer::singleShot(100, socket, [this, socket] { sendTcpBurst(socket); });
        if (!options.datagramSizes.isEmpty())
            QTimer::singleShot(100, socket, [this, socket] { sendDatagrams(socket); });
        if (!options.pingPayload.isEmpty()) {
            connect(socket, &QWebSocket::pong, this,
                    [](quint64, QByteArray const& payload) { report("pong " + QString::fromUtf8(payload)); });
            // With a quiet tun, each write after the pong is the answer to a ping of the client.
            connect(socket, &QWebSocket::bytesWritten, this, [](qint64) { report("wrote"); });
            QTimer::singleShot(100, socket, [this, socket] { socket->ping(options.pingPayload); });
        }
        if (options.closeCode != 0) {
            QTimer::singleShot(100, socket, [this, socket] {
                socket->close(QWebSocketProtocol::CloseCode(options.closeCode), options.closeReason);
            });
        }
    }
}

void DataPeer::onBinaryMessage(QByteArray const& message)
{
    // The upper four bits of an IP packet's first byte are its version: 0x45 gives 4, 0x60 gives
    // 6. An empty message counts as version 0. The cast to unsigned keeps bytes from 0x80 up from
    // turning negative in the shift.
    int const version = message.isEmpty() ? 0 : static_cast<unsigned char>(message.at(0)) >> 4;
    // IPv4 passes without a line, IPv6 is both reported and written, and any other version is
    // reported and dropped.
    if (version != 4)
        report(QStringLiteral("message version=%1 length=%2").arg(version).arg(message.size()));
    if (version == 4 || version == 6)
        tun.write(message);
}

void DataPeer::onPacketRead(QByteArray const& packet)
{
    // Packets that arrive without a connected client are dropped, not queued for the next one.
    if (client && client->state() == QAbstractSocket::ConnectedState)
        client->sendBinaryMessage(packet);
}

void DataPeer::onEchoConnection()
{
    while (QTcpSocket* connection = echoServer.nextPendingConnection()) {
        // The connection is its own context object, so the handler goes away together with it.
        connect(connection, &QTcpSocket::readyRead, connection, [connection] { connection->write(connection->readAll()); });
        connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    }
}

void DataPeer::sendTcpBurst(QWebSocket* socket)
{
    // Back to back in one turn of the event loop: the TLS socket sends them in one record.
    constexpr int Payload = 64;
    quint32 const source = QHostAddress(options.tunAddress.section('/', 0, 0)).toIPv4Address();
    quint32 const destination = QHostAddress(options.burstDestination).toIPv4Address();
    // Each segment starts where the one before ended: sequence numbers 1000, 1064, 1128 and so on,
    // with the index as IP id.
    for (int index = 0; index < options.burstCount; ++index)
        socket->sendBinaryMessage(tcpSegment(source, destination, 1000 + index * Payload, quint16(index), Payload));
    report(QStringLiteral("burst sent count=%1").arg(options.burstCount));
}

void DataPeer::sendDatagrams(QWebSocket* socket)
{
    // Back to back like the burst; the n-th datagram's payload is filled with 'a' + n.
    quint32 const source = QHostAddress(options.tunAddress.section('/', 0, 0)).toIPv4Address();
    quint32 const destination = QHostAddress(options.datagramDestination).toIPv4Address();
    // Sizes 100 and 200 yield 100 bytes of 'a' and then 200 bytes of 'b', so a receiver can tell
    // the datagrams apart by their content.
    for (qsizetype index = 0; index < options.datagramSizes.size(); ++index)
        socket->sendBinaryMessage(udpDatagram(source, destination, options.datagramPort, options.datagramSizes[index],
                                              static_cast<char>('a' + index)));
    report(QStringLiteral("datagrams sent count=%1").arg(options.datagramSizes.size()));
}

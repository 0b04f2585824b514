#pragma once

#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "PeerTun.h"

// The UTM's data server: accepts WebSocket clients on path "/" with sub-protocol "data" and ALPN
// "sctp" that present the expected client certificate, and forwards each binary message (one IP
// packet) to the tun device and each packet read from it to the latest client. Also echoes TCP
// on the tun address so that a transfer can cross the tunnel. Reports on stdout, one line each.
class DataPeer : public QObject {
    Q_OBJECT
public:
    struct Options {
        quint16 port = 0;
        QSslCertificate serverCertificate;
        QSslKey serverKey;
        QSslCertificate clientCertificate;
        QString tunName;
        QString tunAddress;
        quint16 echoPort = 0;
        quint64 frameSize = 0;  // 0: the library's default
        int closeCode = 0;      // close every client right after it connects, with this code
        QString closeReason;
        QString burstDestination; // send a burst of TCP segments to this address after connecting
        int burstCount = 0;
        QString datagramDestination; // send UDP datagrams of these payload sizes after connecting
        quint16 datagramPort = 0;
        QList<int> datagramSizes;
        QByteArray pingPayload; // ping every client with this right after it connects
        bool quietTun = false;  // the tun device sends nothing of its own (no IPv6)
    };

    bool start(Options const& options, QString* error);

private:
    void onNewConnection();
    void onBinaryMessage(QByteArray const& message);
    void onPacketRead(QByteArray const& packet);
    void onEchoConnection();
    void sendTcpBurst(QWebSocket* socket);
    void sendDatagrams(QWebSocket* socket);

    Options options;
    QWebSocketServer server{QStringLiteral("tls-data-peer"), QWebSocketServer::SecureMode};
    QTcpServer echoServer;
    PeerTun tun;
    QPointer<QWebSocket> client;
};

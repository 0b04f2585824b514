// tls_data_peer: the UTM's end of the TLS packet tunnel for tests; run it inside the UTM's
// network namespace. It generates its own self-signed server certificate for --server-name
// unless --server-certificate and --server-key name PEM files to present instead.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdio>

#include "DataPeer.h"
#include "x509cert.h"

// Exits with 2 when a certificate or key is missing, with 1 when the peer cannot start, and
// otherwise with the result of the event loop.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        {"port", "Port to listen on.", "port"},
        {"server-name", "Common name of the server certificate.", "name"},
        {"server-certificate", "PEM file of the server certificate to present instead of a fresh one.", "file"},
        {"server-key", "PEM file of the server certificate's private key.", "file"},
        {"client-certificate", "PEM file of the only client certificate accepted.", "file"},
        {"tun", "Name of the tun device to create.", "name"},
        {"tun-address", "Address of the tun device, a.b.c.d/len.", "address"},
        {"echo-port", "TCP echo port on the tun address.", "port"},
        {"frame-size", "Largest outgoing WebSocket frame.", "bytes"},
        {"close-after-connect", "Close each client right after it connects: CODE:REASON.", "close"},
        {"tcp-burst-after-connect", "Send each client in-order TCP segments of one flow: ADDRESS:COUNT.", "burst"},
        {"udp-after-connect", "Send each client UDP datagrams of these payload sizes: ADDRESS:PORT:SIZE,SIZE,...",
         "datagrams"},
        {"ping-after-connect", "Ping each client with this payload, report its pong and each write of its own.", "payload"},
        {"quiet-tun", "Turn IPv6 off on the tun device, so nothing crosses unless sent."},
    });
    // Ends the program itself on an unknown option, so the code below sees only options from the
    // list.
    parser.process(application);

    DataPeer::Options options;
    // A missing or malformed number converts to 0, here and for the other numeric options. For the
    // echo port, the frame size, the close code and the burst count, 0 means that the feature is
    // off.
    options.port = parser.value("port").toUShort();
    if (parser.isSet("server-certificate")) {
        QFile certificateFile(parser.value("server-certificate"));
        QFile keyFile(parser.value("server-key"));
        // If either file cannot be opened, both values stay null and the common check further down
        // ends the program.
        if (certificateFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly)) {
            options.serverCertificate = QSslCertificate(certificateFile.readAll());
            // Kept in a variable because the key may be parsed twice, while a second readAll would
            // find the file at its end.
            QByteArray const keyText = keyFile.readAll();
            // QSslKey has to be told the algorithm and is null when the PEM text does not fit it,
            // so an elliptic curve key is tried first and then RSA.
            options.serverKey = QSslKey(keyText, QSsl::Ec);
            if (options.serverKey.isNull())
                options.serverKey = QSslKey(keyText, QSsl::Rsa);
        }
    } else {
        // The key type asked for here has to match the QSsl::Ec used to load the private key
        // below, or the key would come out null.
        X509Certificate const server(parser.value("server-name").toStdString(), 1, X509Certificate::KeyType::Ec);
        options.serverCertificate = QSslCertificate(QByteArray::fromStdString(server.getCert()));
        options.serverKey = QSslKey(QByteArray::fromStdString(server.getPrivateKey()), QSsl::Ec);
    }
    QFile clientFile(parser.value("client-certificate"));
    if (clientFile.open(QIODevice::ReadOnly))
        options.clientCertificate = QSslCertificate(clientFile.readAll());
    options.tunName = parser.value("tun");
    options.tunAddress = parser.value("tun-address");
    options.echoPort = parser.value("echo-port").toUShort();
    options.frameSize = parser.value("frame-size").toULongLong();
    // Only the first colon separates: "1000:bye:now" gives code 1000 and the reason "bye:now".
    // Without a colon the reason is empty.
    if (QString const close = parser.value("close-after-connect"); !close.isEmpty()) {
        options.closeCode = close.section(':', 0, 0).toInt();
        options.closeReason = close.section(':', 1);
    }
    // Splitting at colons means the address has to be IPv4. A count that is not a number becomes
    // 0, and then no burst is sent.
    if (QString const burst = parser.value("tcp-burst-after-connect"); !burst.isEmpty()) {
        options.burstDestination = burst.section(':', 0, 0);
        options.burstCount = burst.section(':', 1).toInt();
    }
    // "ADDRESS:9:100,200" gives port 9 and the sizes 100 and 200. Empty pieces are skipped, so
    // "100,,200" means the same.
    if (QString const datagrams = parser.value("udp-after-connect"); !datagrams.isEmpty()) {
        options.datagramDestination = datagrams.section(':', 0, 0);
        options.datagramPort = datagrams.section(':', 1, 1).toUShort();
        for (QString const& size : datagrams.section(':', 2).split(',', Qt::SkipEmptyParts))
            options.datagramSizes.append(size.toInt());
    }
    options.pingPayload = parser.value("ping-after-connect").toUtf8();
    options.quietTun = parser.isSet("quiet-tun");
    // Catches every failure above in one place: files that could not be read, PEM text that did
    // not parse and options that were not given.
    if (options.clientCertificate.isNull() || options.serverCertificate.isNull() || options.serverKey.isNull()) {
        std::fprintf(stderr, "tls_data_peer: missing certificate or key\n");
        return 2;
    }

    // Declared after the application object and therefore destroyed before it, so the sockets and
    // the tun notifier are gone while the application still exists.
    DataPeer peer;
    QString error;
    if (!peer.start(options, &error)) {
        std::fprintf(stderr, "tls_data_peer: %s\n", error.toUtf8().constData());
        return 1;
    }
    return application.exec();
}

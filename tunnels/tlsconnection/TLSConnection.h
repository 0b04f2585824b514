#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "DNSConfig.h"
#include "InterruptibleThread.h"
#include "ReceiveBatch.h"
#include "Routes.h"
#include "Tunnel.h"
#include "ws_transport.h"

namespace tlsconnection {

// One TLS packet tunnel to the UTM: the utun device with its routes and DNS change, and two
// workers: the WebSocket thread running the library's service loop (all handlers, both
// signals) and the utun reader. Built, started and destroyed on the Qt main thread; receivers
// of the signals connect queued. Only one may be started at a time in the process.
class TLSConnection : public QObject {
    Q_OBJECT
public:
    TLSConnection(std::string const& certificate, std::string const& key, std::string const& host,
                  unsigned int serverIPv4, unsigned short port, unsigned int clientIPv4, int prefix,
                  QString const& dns, QString const& dnsSuffix);
    ~TLSConnection() override;

    TLSConnection(TLSConnection const&) = delete;
    TLSConnection& operator=(TLSConnection const&) = delete;

    // The certificate (DER) the control channel of this authorization verified: a data server
    // that the system does not trust is accepted only with its public key. Call before start().
    void setControlChannelCertificate(QByteArray const& certificateDer);
    // Accept a data server whose certificate fails the checks (the service's "ignore-ssl-errors").
    void setIgnoreTlsErrors(bool ignore);
    // Starts the WebSocket thread; throws std::runtime_error when started before.
    void start();
    bool setRoutes(QList<std::pair<QHostAddress, int>> const& routes);
    // Starts (or restarts) the utun reader; runs on the main thread after the first connected().
    void startTunThread();

signals:
    void connected();
    void disconnected();

private:
    void wsocketReadThreadFunction(std::atomic<bool>& stop);
    void utunReadThreadFunction(std::atomic<bool>& stop);
    void onWebSocketThreadFailure();
    void onUtunThreadFailure();
    bool isEstablished();
    bool moreToRead();
    void writeReceived();

    std::string certificate;
    std::string key;
    std::string host;
    std::string serverAddress;
    std::string trustedServerKey;
    unsigned short port;
    Tunnel tunnel;
    ReceiveBatch received{tunnel};
    Routes routes;
    DNSConfig dnsConfig;
    ws_session session;
    ws_settings settings{};
    std::unique_ptr<InterruptibleThread> wsocketThread;
    std::unique_ptr<InterruptibleThread> utunThread;
};

// The handlers the connection gives to the WebSocket layer.
void onWakeSignal(int);
int onClientConnectionError(struct lws* connection, ws_session* session, const char* error);
void onClientReceive(struct lws* connection, ws_session* session, const void* data, size_t length);
int onClientEstablished(struct lws* connection, ws_session* session);
void onClientWriteable(struct lws* connection, ws_session* session);
int onClientClosed(struct lws* connection, ws_session* session);
int onClientPeerInitClose(struct lws* connection, ws_session* session, const void* payload, size_t length);
void onClientConnect(lws_sorted_usec_list_t* entry);
int onWaitCancelled(struct lws* connection, struct lws* remembered);
void onLwsLog(int level, const char* line);

} // namespace tlsconnection

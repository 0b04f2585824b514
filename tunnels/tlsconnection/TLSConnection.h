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
#include "WebSocketSession.h"

namespace tlsconnection {

// One TLS packet tunnel to the UTM: the utun device with its routes and DNS change, and two
// workers: the WebSocket thread running the library's service loop (all handlers, both
// signals) and the utun reader. Built, started and destroyed on the Qt main thread; receivers
// of the signals connect queued. The WebSocket session is the connection's own, so a new one may
// be started while an old one still drains.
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
    class SessionEvents;

    void wsocketReadThreadFunction(std::atomic<bool>& stop);
    void utunReadThreadFunction(std::atomic<bool>& stop);
    void onWebSocketThreadFailure();
    void onUtunThreadFailure();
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
    bool ignoreSslErrors = false;
    std::unique_ptr<SessionEvents> sessionEvents;
    WebSocketSession session;
    std::unique_ptr<InterruptibleThread> wsocketThread;
    std::unique_ptr<InterruptibleThread> utunThread;
};

// SIGUSR1 only has to interrupt a blocked call; the worker then looks at its stop flags.
void onWakeSignal(int);
// The connection's log lines for the WebSocket session's events; the library's log lines.
void onClientConnectionError(const char* error);
void onLwsLog(int level, const char* line);

} // namespace tlsconnection

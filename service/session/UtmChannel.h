#pragma once

#include "TimerSource.h"
#include "TtlCounter.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <QWebSocket>

// Host name under which a UTM reached by IP address may present its certificate.
inline constexpr char UtmFixedPeerName[] = KAVRO_UTM_FIXED_PEER_NAME;

// The control connection of one authorization: probes a host of the list over HTTPS, opens the
// secure WebSocket to it within the connect time-out, keeps it alive with pings, moves on
// through the host list when an attempt fails, and carries one JSON object per text message.
// It ends by `lost` once no host is left to try (a single host, or a failure that no other
// host can mend); after `close` it reports nothing more.
class UtmChannel : public QObject {
    Q_OBJECT
public:
    static constexpr int ProbeTimeoutMultiHostMs = 1000;
    static constexpr int TransferTimeoutMs = 30000;
    static constexpr int PingPeriodMs = 30000;
    // The whole connection (TCP, TLS, WebSocket upgrade) must be up within this time, so that a
    // host that drops packets silently gives way to the next one.
    static constexpr int ConnectTimeoutMs = 5000;
    static constexpr int RedirectStatus = 302;
    // Once every host of the list has failed in turn, the next round waits: first this long,
    // then twice as long after each further round, up to the longest; a success starts over.
    static constexpr int FirstRoundPauseMs = 1000;
    static constexpr int LongestRoundPauseMs = 30000;
    // Largest message (and frame) taken from the UTM; a longer one closes the connection. The
    // largest real message, a tunnel object with its networks, is a few dozen KiB; Qt's own
    // bound (about 2 GiB) let one message take gigabytes of memory.
    static constexpr qint64 MaxIncomingMessageBytes = 4 * 1024 * 1024;

    UtmChannel(QList<QString> const& hosts, TimerSource& timers, QObject* parent);
    ~UtmChannel() override;

    // The service's "--ignore-ssl-errors": the probe and the WebSocket accept any certificate.
    void setIgnoreSslErrors(bool ignore) { ignoreSslErrors = ignore; }
    // Probes the first host with this TLS configuration.
    void open(QSslConfiguration const& configuration);
    // An attempt failed: with more than one host the next one is probed (`failingOver` first),
    // otherwise `lost` ends the channel.
    void failOver(QString const& reason, qint64 retryMs);
    void close();
    void send(QJsonObject const& message);
    // Written and flushed as it stands, reporting nothing: for the last word before the end.
    void sendFinal(QByteArray const& text);
    // The authorization succeeded: the next full round of failures pauses from the first again.
    void noteSuccess();

    bool moreThanOneHost() const;
    QString currentHost() const;
    QHostAddress peerAddress() const;
    QByteArray peerCertificateDer() const;
    // The host the server was verified under, and the names a Kerberos ticket may be asked for.
    QString verifiedHost() const;
    QStringList kerberosTargets(bool certificateVerified) const;
    QSslConfiguration const& tlsConfiguration() const;

signals:
    void probing(QString host);
    void opened();
    void message(QJsonObject object);
    void failingOver();
    void lost(QString reason, qint64 retryMs);

protected:
    // The HTTPS probe that starts each attempt; a harness without a network replaces it.
    virtual void sendHttpsRequest(QString const& host);

private slots:
    void onHostLookedUp(QHostInfo found);

private:
    QSslCertificate peerCertificate() const;
    void onProbeFinished(QNetworkReply* reply, QString const& host);
    void createWebSocket(QUrl const& url);
    void openWebSocket();
    void onSocketConnected();
    void onSocketMessage(QString const& text);
    void onSocketDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSocketSslError(QList<QSslError> const& errors);
    void onPingTimeout();
    void onConnectTimeout();
    void deleteSocket();
    void end(QString const& reason, qint64 retryMs);

    TtlCounter hostCounter;
    QNetworkAccessManager networkManager;
    QSslConfiguration sslConfiguration;
    bool ignoreSslErrors = false;
    bool alternativePort = false;
    // The probe in flight; abandoned with the socket so that a late answer opens nothing.
    QPointer<QNetworkReply> probeReply;
    QPointer<QWebSocket> socket;
    // The URL the socket was opened with (tells an address from a name for TLS checks).
    QUrl socketUrl;
    // The host lookup that precedes the socket's connection, -1 when none runs.
    int hostLookupId = -1;
    Timer* connectTimer;
    Timer* pingTimer;
    bool pongReceived = false;
    Timer* roundPauseTimer;
    int nextRoundPauseMs = FirstRoundPauseMs;
    // The host the paused round starts with.
    QString pausedHost;
};

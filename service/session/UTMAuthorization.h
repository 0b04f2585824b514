#pragma once

#include "TtlCounter.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslKey>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "wgengine.h"

namespace wireguard {
class Wireguard;
class WireguardManager;
class WireguardStateNotifier;
} // namespace wireguard

namespace tlsconnection {
class TLSConnection;
class TLSConnectionManager;
} // namespace tlsconnection

namespace Ztna {
class ZtnaHandler;
} // namespace Ztna

Q_DECLARE_LOGGING_CATEGORY(kavroUTMAuthorization)

// Per-user state of the terminal-server mode; 0 stands for a user without an entry.
using TerminalUserState = std::uint8_t;

// Host name under which a UTM reached by IP address may present its certificate.
inline constexpr char UtmFixedPeerName[] = KAVRO_UTM_FIXED_PEER_NAME;

// One authorization with one UTM: finds a working host of the list, probes it over HTTPS, holds
// the secure WebSocket with its keep-alive, runs the authorization dialogue and the tunnel the
// UTM assigns, and reports its end by exactly one `failed`. The connection (probe, socket,
// keep-alive, fail-over, writing and reading) is implemented in UTMConnection.cpp, the dialogue in
// UTMAuthorization.cpp.
class UTMAuthorization : public QObject {
    Q_OBJECT
public:
    enum class State : std::uint8_t {
        WaitingForUpdateCheck = 0,
        UpdateRequired = 1,
        Authorizing = 2,
        Stopped = 3,
        Authorized = 4,
        Waiting2FACode = 5,
    };

    enum class AuthType : std::int32_t {
        None = -1,
        Password = 0,
        Certificate = 1,
        Sso = 2,
        TerminalServer = 3,
    };

    static constexpr int ProbeTimeoutMultiHostMs = 1000;
    static constexpr int TransferTimeoutMs = 30000;
    static constexpr int PingPeriodMs = 30000;
    static constexpr int AnswerTimeoutMs = 180000;
    // The whole control connection (TCP, TLS, WebSocket upgrade) must be up within this time, so
    // that a host that drops packets silently gives way to the next one.
    static constexpr int ConnectTimeoutMs = 5000;
    // A TLS data connection that drops before it was ever up is rebuilt after a pause that doubles
    // from the first to the longest, at most this many times; then the authorization fails.
    static constexpr int FirstTlsRebuildDelayMs = 1000;
    static constexpr int LongestTlsRebuildDelayMs = 30000;
    static constexpr int MaxTlsRebuilds = 5;
    // OpenSSL's bound for a common name, in characters.
    static constexpr qsizetype MaxCommonNameLength = 64;
    static constexpr int RedirectStatus = 302;
    // The UTM's "timeout" (seconds) is kept to this range before it becomes milliseconds.
    static constexpr qint64 MaxUtmRetrySeconds = 86400;
    // Largest message (and frame) taken from the UTM; a longer one closes the connection. The
    // largest real message, a tunnel object with its networks, is a few dozen KiB; Qt's own
    // bound (about 2 GiB) let one message take gigabytes of memory.
    static constexpr qint64 MaxIncomingMessageBytes = 4 * 1024 * 1024;

    UTMAuthorization(QList<QString> const& hosts, QObject* parent);
    ~UTMAuthorization() override;

    void startWithPassword(QString const& login, QString const& password);
    void startWithSSO(QString const& domain);
    void startWithCertificate(QSslCertificate const& certificate, QSslKey const& key);
    void startWithTerminal(QSslCertificate const& certificate, QSslKey const& key);
    void sendToken(QString const& token);
    void send2FACredits(QString code);

signals:
    void completed();
    void updateRequired(QString domain, QString route);
    void changedServer(QString server);
    void failed(QString message, qint64 timeout, bool permanent = false);
    void failedPrivate(QString message, qint64 timeout, bool permanent = false);
    void requestToken(QString utmDomain, QString accessToken);
    void authStateChanged(QJsonObject jsonObject);
    void requested2FACode(QString message);
    void failed2FAWaiting();
    void welcomeUrlReceived(QString welcomeUrl);

private slots:
    void stopAuthorization(qint64 timeout, QString message, bool permanent = false);
    void onSocketConnected();
    void onSocketMessage(QString data);
    void onSocketDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSocketSslError(QList<QSslError> errors);
    void onAuthorizationResponseTimedout();
    void onUtmPong(quint64 elapsedTime, QByteArray payload);
    void onPingTimeout();
    void onWireguardCompleted();
    void onWireguardError();
    void onWireguardStatistic(WireguardStats statistic);
    void onTLSConnectionCompleted();
    void onTLSConnectionClosed();
    void onConnectTimeout();
    void onHostLookedUp(QHostInfo found);
    TerminalUserState getTerminalUserState(std::wstring userUUID);
    void setTerminalUserState(std::wstring userUUID, TerminalUserState state);

protected:
    // Seams for a harness that runs the dialogue without a network or devices: the probe that
    // starts each connection, and the building of each tunnel from the UTM's object (both
    // throw std::runtime_error or std::system_error when the object cannot be applied).
    virtual void sendHttpsRequest(QString const& host);
    virtual QSharedPointer<wireguard::Wireguard> buildWireguardTunnel(QJsonObject const& object, quint32 utmIPv4);
    virtual QSharedPointer<tlsconnection::TLSConnection> buildTlsTunnel(QJsonObject const& object, quint32 utmIPv4);

private:
    void onProbeFinished(QNetworkReply* reply, QString const& host);
    void createWebSocket(QUrl const& url);
    void openWebSocket();
    void checkFailed(QString const& message, qint64 timeout, bool permanent);
    void finish(QString const& message, qint64 timeout, bool permanent);
    void deleteSocket();
    void deleteWireguard();
    void deleteTLS();
    void writeToSocket(std::initializer_list<std::pair<QString, QJsonValue>> const& pairs);
    void writeObject(QJsonObject const& object);
    void writeToSocketBytes(QByteArray const& bytes);
    std::pair<bool, QJsonObject> parseMessage(QString const& text);

    void sendVersion();
    void sendAuthRequest();
    void handleMessage(QJsonObject const& object);
    void onAuthorizationResult(QJsonObject const& object);
    void onAuthorizedInState4(QJsonObject const& object);
    void onUpdateAnswer(QJsonObject const& object);
    void onSsoAnswer(QJsonObject const& object);
    void onTunnelObject(QString const& type, QJsonObject const& object);
    void applyPendingTunnelObject();
    void onRoutesUpdate(QJsonObject const& object);
    void onPostureRequest(QJsonObject const& object);
    void onUnexpectedMessage(QJsonObject const& object);
    void startWireguardTunnel(QJsonObject const& object);
    void startTls();
    void deliverWelcomeUrl();
    void useDefaultTlsConfiguration();
    void clearTlsTunnelKey();
    void releaseTlsTunnel();
    QString tlsTunnelCommonName() const;

    State state = State::WaitingForUpdateCheck;
    QTimer answerTimer;
    QTimer pingTimer;
    QTimer connectTimer;
    QTimer tlsRebuildTimer;
    // A tunnel object waits here for the next pass of the event loop: of a burst only the newest
    // is built, and the client and signals are served in between.
    QTimer tunnelObjectTimer;
    QString pendingTunnelType;
    QJsonObject pendingTunnelObject;
    int tlsRebuilds = 0;
    bool pongReceived = false;
    QPointer<QWebSocket> socket;
    // The probe in flight; abandoned with the socket so that a late answer opens nothing.
    QPointer<QNetworkReply> probeReply;
    QNetworkAccessManager networkManager;
    QSslConfiguration sslConfiguration;
    std::unique_ptr<wireguard::WireguardManager> wireguardManager;
    QSharedPointer<wireguard::Wireguard> wireguardTunnel;
    wireguard::WireguardStateNotifier* wireguardNotifier = nullptr;
    std::unordered_map<std::wstring, TerminalUserState> terminalUsers;
    std::mutex terminalUsersLock;
    TtlCounter hostCounter;
    AuthType authType = AuthType::None;
    QString login;
    QString password;
    QString ssoDomain;
    bool ssoChallenge = true;
    // Set once a challenge named a Kerberos target this authorization may ask a ticket for.
    bool ssoTargetAccepted = false;
    QString sessionToken;
    QString twoFactorSessionId;
    bool tunnelUp = false;
    QString welcomeUrl;
    bool alternativePort = false;
    QJsonObject tlsTunnelRequest;
    quint32 utmIPv4Address = 0;
    std::string tlsCertificatePem;
    std::string tlsPrivateKeyPem;
    std::unique_ptr<tlsconnection::TLSConnectionManager> tlsManager;
    QSharedPointer<tlsconnection::TLSConnection> tlsConnection;
    std::unique_ptr<Ztna::ZtnaHandler> ztnaHandler;

    // Set once `failed` has been emitted: every attempt reports its end exactly once.
    bool failedReported = false;
    // The URL the current socket was opened with (tells an address from a name for TLS checks).
    QUrl socketUrl;
    // The host lookup that precedes the socket's connection, -1 when none runs.
    int hostLookupId = -1;
};

#pragma once

#include "TimerSource.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// The conversation of one authorization with the UTM: which kind of authorization it is and
// with what credentials, which message the UTM may send next (the state), and the answer
// time-out. It consumes the UTM's messages and reports what they mean; it sends nothing and
// builds nothing itself.
class UtmDialogue : public QObject {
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

    enum class Tunnel { Wireguard, Tls };
    Q_ENUM(Tunnel)

    static constexpr int AnswerTimeoutMs = 180000;
    // The UTM's "timeout" (seconds) is kept to this range before it becomes milliseconds.
    static constexpr qint64 MaxUtmRetrySeconds = 86400;

    UtmDialogue(TimerSource& timers, QObject* parent);

    void usePassword(QString const& login, QString const& password);
    void useSso(QString const& domain);
    // The names a Kerberos ticket may be asked for, read when the UTM names one: the UTM
    // connected to and nothing else.
    void setKerberosTargets(std::function<QStringList()> targets);
    void useCertificate();
    void useTerminal();

    // The connection is up (again): the dialogue starts with "version".
    void connectionOpened(QString const& serverAddress);
    // The connection moves to another host: the dialogue will start over there.
    void restart();
    void stop();
    void handle(QJsonObject const& message);
    void sendToken(QString const& token);
    void send2FACredits(QString const& code);
    void tunnelCameUp();
    void deliverWelcomeUrl();

    State state() const;
    AuthType authType() const;
    QString login() const;

signals:
    void outgoing(QJsonObject message);
    // The authorization is over, with no other host to try.
    void ended(QString message, qint64 retryMs, bool permanent);
    // Another host may do better (the answer time-out, a refused single sign-on).
    void failOverWanted(QString message, qint64 retryMs);
    void completed();
    void updateRequired(QString route);
    void tunnelChosen(UtmDialogue::Tunnel tunnel);
    void tunnelObject(QJsonObject object);
    void routesUpdate(QJsonObject object);
    void postureRequest(QJsonObject object);
    void requestToken(QString utmDomain, QString accessToken);
    void requested2FACode(QString message);
    void failed2FAWaiting();
    void welcomeUrlReceived(QString welcomeUrl);

private:
    void sendAuthRequest();
    void onAuthorizationResult(QJsonObject const& message);
    void onAuthStateWhileAuthorized(QJsonObject const& message);
    void onUpdateAnswer(QJsonObject const& message);
    void onSsoAnswer(QJsonObject const& message);
    void onTunnelObject(QJsonObject const& message);
    void onUnexpectedMessage(QJsonObject const& message);
    void end(QString const& message, qint64 retryMs, bool permanent = false);

    struct Credentials {
        QString login;
        QString password;
        QString ssoDomain;
    };
    // The single sign-on exchange: the session token the UTM gave after its last challenge.
    struct SsoExchange {
        bool challenge = true;
        // Set once a challenge named a Kerberos target this authorization may ask a ticket for.
        bool targetAccepted = false;
        QString sessionToken;
    };

    State currentState = State::WaitingForUpdateCheck;
    AuthType kind = AuthType::None;
    Credentials credentials;
    SsoExchange sso;
    std::function<QStringList()> kerberosTargets;
    QString twoFactorSessionId;
    QString welcomeUrl;
    QString serverAddress;
    // A WireGuard key pair was made for this authorization ("agent_udp").
    bool wireguardChosen = false;
    bool tunnelUp = false;
    Timer* answerTimer;
};

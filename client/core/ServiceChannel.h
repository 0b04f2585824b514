#pragma once

#include "AgentBuild.h"
#include "ChannelMessages.h"
#include "States.h"
#include "TLocalSocket.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(kavroAuthorization)

// The client's connection to the service's socket: opens it (and opens it again on request),
// checks that the service runs as an administrator, writes the client's requests and turns every
// line the service sends into one typed signal. No other part of the client reads or writes the
// channel's JSON.
class ServiceChannel : public QObject {
    Q_OBJECT
public:
    // The client's own version and maker, which the service must share.
    static constexpr int VersionMajor = KAVRO_AGENT_VERSION_MAJOR;
    static constexpr int VersionMinor = KAVRO_AGENT_VERSION_MINOR;
    static constexpr int VersionPatch = KAVRO_AGENT_VERSION_PATCH;
    static constexpr const char* CompanyName = KAVRO_SETTINGS_ORGANIZATION;

    explicit ServiceChannel(QObject* parent = nullptr);
    ~ServiceChannel() override;

    // A new connection replaces the previous one (and any pending reopening).
    void open();
    // Opens a new connection after the delay; a later call restarts the wait.
    void reopenIn(int delayMs);
    bool reopenPending() const { return reopenTimer.isActive(); }
    void cancelReopen() { reopenTimer.stop(); }
    // A connection has been tried at least once (requests have a socket to go to).
    bool hasSocket() const { return socket != nullptr; }
    QString errorString() const;

    // The normal client's first words: its version, its locale and the configuration request.
    void sendOpening();
    void sendAuthorize(const QString& login, const QString& password, const QString& host);
    void sendSsoAuthorize(const QString& host, const QString& domain);
    void sendSsoToken(const QString& token);
    void sendUnauthorize();
    void sendSecondFactorCode(const QString& code);
    void sendDeviceVpnConfigGet();
    void sendDeviceVpnConfigSet(const QJsonObject& change);
    void sendSetJsonConfig(const QJsonObject& document);
    void sendResetJsonConfig();
    void sendPrintJsonConfig();
    // Any object as it stands; without a socket it is logged and dropped.
    void send(const QJsonObject& object) const;
    // One object the service sent, as the socket's line framing hands it on: emits its signal.
    void onMessage(const QJsonObject& object);

signals:
    // The socket is connected and its peer runs as an administrator.
    void connected();
    // The socket is connected to a peer that is not an administrator; nothing was sent.
    void peerRefused();
    void disconnected();
    void errorOccurred(QLocalSocket::LocalSocketError error);

    // "auth_state": the service's user-session state, with a retry time (0: none).
    void authStateReceived(States state, const QString& message, int timeoutMs, bool permanent);
    // "update_auth_state": a new text for a state.
    void authStateTextReceived(States state, const QString& message);
    // "device_state"; a value the service left out stays empty.
    void deviceVpnStateReceived(std::optional<int> state, std::optional<QString> message);
    // "auth_server": the UTM host the session uses.
    void authServerReceived(const QString& host);
    // "message": a text for the user, level 0 information, 1 warning, 2 error.
    void serviceMessageReceived(int level, const QString& text);
    // "sso_gentoken": the next Kerberos token is asked for.
    void ssoTokenRequested(const QString& utmDomain, const QString& accessToken);
    // "control"
    void controlReceived(const QString& subject, const QString& value, const QJsonObject& payload);

    // Numbered events.
    void wgStatisticsReceived(const QJsonObject& statistics);
    // The Device VPN profile, with "Error" in message when a change was not saved.
    void deviceVpnConfigReceived(const QJsonObject& config, std::optional<QString> message);
    void clientCommandReceived(const QJsonArray& commands);
    void deviceVpnEnabledReceived(bool enabled);
    // The configuration reply of the opening, as JSON text ("{\"default_config\": true}" for none).
    void jsonConfigReceived(const QByteArray& document);
    // Answers to the administrator's requests: "OK", "Error" or the validation's errors.
    void setJsonConfigAnswered(const QString& answer);
    void resetJsonConfigAnswered(const QString& answer);
    // The stored document, or the answer's text when it holds none.
    void printJsonConfigAnswered(std::optional<QJsonObject> document, const QString& answer);

private:
    void onConnected();
    void onNumberedEvent(const clientchannel::Numbered& event, const QJsonObject& object);
    void onTypedMessage(const QString& type, const QJsonObject& object);

    std::unique_ptr<TLocalSocket> socket;
    QTimer reopenTimer;
};

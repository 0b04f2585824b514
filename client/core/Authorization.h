#pragma once

#include "AgentBuild.h"
#include "CustomConfig.h"
#include "ProfileInfoBase.h"
#include "SSOAuthorization.h"
#include "ServiceChannel.h"
#include "States.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <optional>

// The window's side of the service: keeps the connection (through its ServiceChannel) and the
// user session's state, reconnects after every loss, starts and ends authorizations, answers the
// Kerberos steps, and tells the widgets what they show.
class Authorization : public QObject {
    Q_OBJECT
public:
    static constexpr int ReconnectDelayMs = 5000;

    explicit Authorization(QObject* parent);
    ~Authorization() override;

    void start();
    // The profile is not owned; the caller keeps it alive.
    void startAuthorization(const ProfileInfoBase* profile);
    void unauthRequest();
    void send2FACredits(QString code);
    void sendMessage(const QJsonObject& object) const;

    void setState(States newState, const QString& message);
    void showTray(QSystemTrayIcon::MessageIcon iconType, const QString& message);
    void errorNotification(const QString& message);

    States currentState() const { return state; }
    // The channel's typed events, for a view that needs no more than one of them.
    const ServiceChannel& serviceChannel() const { return channel; }
    // The service's last configuration, null before the first one.
    const CustomConfig::Config* lastConfig() const { return config.get(); }

signals:
    void firstConnect(const CustomConfig::Config& config);
    void updateState(States state, const QString& message);
    void newControlMsg(const QString& subject, const QString& value, QJsonObject payload = QJsonObject());
    void showTrayUI(QSystemTrayIcon::MessageIcon iconType, const QString& message);
    void messageForUi(const QJsonObject& jObj);

public slots:
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketError(QLocalSocket::LocalSocketError error);
    void createSocket();
    void destroySocket(unsigned int timeout);

private:
    void doAuthorization();
    bool tryPasswordAuthorization();
    bool trySSOAuthorization();
    bool startPasswordAuth(QString login, QString password, QString server, QString& error);
    bool startSSOAuth(const QString& domain, QString server, QString& error);
    void processFirstConnect();

    void onPeerRefused();
    void onAuthState(States received, const QString& message, int timeoutMs, bool permanent);
    void onAuthStateText(States received, const QString& message);
    void onSsoTokenRequested(const QString& utmDomain, const QString& accessToken);
    void onServiceMessage(int level, const QString& text);
    void onControl(const QString& subject, const QString& value, const QJsonObject& payload);
    void onJsonConfig(const QByteArray& document);
    // The pages take the service's events as numbered objects.
    void forwardToPages(const QJsonObject& event);
    void connectPageEvents();

    ServiceChannel channel;
    // Repeats an authorization after the service's error-with-retry.
    QTimer repeatTimer;
    // Watched, not owned: a profile deleted meanwhile is not used again.
    QPointer<const ProfileInfoBase> profile;
    std::unique_ptr<SSOAuthorization> ssoAuthorization;
    States state = States::NotConnected;
    bool firstConnectPending = true;
    bool jsonConfigReceived = false;
    bool authStateReceived = false;
    std::unique_ptr<CustomConfig::Config> config;
};

#pragma once

#include "AgentBuild.h"
#include "CustomConfig.h"
#include "ProfileInfoBase.h"
#include "SSOAuthorization.h"
#include "States.h"
#include "TLocalSocket.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

// The client's end of the channel to the service: connects and reconnects, sends the client's
// requests, and turns the service's messages into signals. Also runs the administrator requests
// of the command line.
class Authorization : public QObject {
    Q_OBJECT
public:
    // The client's own version and maker, which the service must share.
    static constexpr int VersionMajor = KAVRO_AGENT_VERSION_MAJOR;
    static constexpr int VersionMinor = KAVRO_AGENT_VERSION_MINOR;
    static constexpr int VersionPatch = KAVRO_AGENT_VERSION_PATCH;
    static constexpr const char* CompanyName = KAVRO_SETTINGS_ORGANIZATION;
    static constexpr int ReconnectDelayMs = 5000;
    static constexpr int AdminAnswerTimeoutMs = 2000;
    static constexpr qint64 MaxJsonConfigFileSize = 1024 * 1024;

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
    void sendMessageAndWait(const QJsonObject& object);
    // Ends an administrator run with the status. Only the first ending counts: a service that
    // closes the connection after its answer cannot turn a finished run into a failure.
    void endAdministratorRun(int status);
    // Fails an administrator run: the text is logged at critical level, the status is 1.
    void failAdminRun(const QString& text);

    States currentState() const { return state; }
    // Device VPN answers an administrator run gets: one for a print, one for a change.
    int expectedDeviceVpnAnswers() const { return int(printDeviceVpnRequested) + int(!deviceVpnConfig.isEmpty()); }
    // The service's last configuration, null before the first one.
    const CustomConfig::Config* lastConfig() const { return config; }

signals:
    void firstConnect(const CustomConfig::Config& config);
    void updateState(States state, const QString& message);
    void newControlMsg(const QString& subject, const QString& value, QJsonObject payload = QJsonObject());
    void showTrayUI(QSystemTrayIcon::MessageIcon iconType, const QString& message);
    void messageForUi(const QJsonObject& jObj);

public slots:
    void onSocketMessage(const QJsonObject& object);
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
    void sendClientVersion();
    void sendClientLocale();
    void sendGetJsonConfigRequest();
    void sendDeviceVpnConfigRequest();
    void sendSetJsonConfigRequest();
    void sendResetJsonConfigRequest();
    void sendPrintJsonConfigRequest();

    void handleAuthState(const QJsonObject& object);
    void handleSsoGenToken(const QJsonObject& object);
    void handleJsonConfigReply(const QJsonObject& object);
    bool needsServiceAtOnce() const;
    void armAnswerTimer(const QString& failureText);

    TLocalSocket* socket = nullptr;
    QTimer timer;
    // Watched, not owned: a profile deleted meanwhile is not used again.
    QPointer<const ProfileInfoBase> profile;
    SSOAuthorization* ssoAuthorization = nullptr;
    States state = States::NotConnected;
    bool firstConnectPending = true;
    bool jsonConfigReceived = false;
    bool authStateReceived = false;
    QJsonObject deviceVpnConfig;
    bool printDeviceVpnRequested = false;
    QString jsonConfigPath;
    bool setJsonConfigRequested = false;
    bool resetJsonConfigRequested = false;
    bool printJsonConfigRequested = false;
    // A command-line value that cannot be used; the run fails with it before connecting.
    QString commandLineError;
    bool administratorRunEnded = false;
    CustomConfig::Config* config = nullptr;
};

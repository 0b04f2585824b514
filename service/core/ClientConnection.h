#pragma once

#include "Config.h"
#include "States.h"
#include "WarningLimit.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class TLocalSocket;

Q_DECLARE_LOGGING_CATEGORY(kavroClientConnection)

// The service's end of the local socket to the one desktop client it serves: turns the
// client's requests into signals or replies, and session events into messages.
class ClientConnection : public QObject {
    Q_OBJECT
public:
    // Takes over the accepted socket.
    ClientConnection(QLocalSocket& socket, SharedPointerConfig configuration);
    ~ClientConnection() override;

    void sendShowClientMessage();
    // Tells this client to show itself and the refused one that a client already runs; the
    // refused socket is closed once its client has read that (or after a short linger).
    void sendDenySecondSession(QLocalSocket& socket);
    bool socketPeerRunsAsAdminGroup() const;
    void sendMessage(const QJsonObject& object);
    // Hands written messages to the peer before the process ends itself.
    void flush();
    // True once the peer has hung up, even before the event loop has seen it.
    bool peerHasClosed() const;
    // Whether a warning caused by this peer may still be logged; announces the first one held back.
    bool mayLogWarning();

    // The "message_type" of a request, truncated toward zero; none when it is not a number
    // or does not fit an int.
    static std::optional<int> requestMessageType(const QJsonObject& request);

signals:
    void disconnected();
    void errorOccurred();
    void localeChanged(QString locale);
    void deviceVpnConfigSet(QJsonObject config);
    void deviceVpnConfigGet(QJsonObject config);
    void authRequest(QString utmHost, QString login, QString password);
    void ssoAuthRequest(QString utmHost, QString dcDomain);
    void ssoToken(QString token);
    void confirm2FA(QString code);
    void unauthentication();
    void setCustomConfig(QJsonObject config);
    void resetCustomConfig();
    // The configuration was reset and the client told: the service starts again without it.
    void restartRequested();

public slots:
    void sendUtmAddress(QString utmAddress);
    void sendClientState(States state, QString message, qint64 timeout, bool permanent);
    void sendRequestToken(QString utmDomain, QString accessToken);
    void sendCurrentAuthServer(QString server);
    void sendWgStatistics(QJsonObject object);
    void sendRequested2FACode(QString message);
    void sendFailed2FAWaiting();
    void sendWelcomeUrlReceived(QString welcomeUrl);
    void sendDeviceVpnEnabled(bool enabled);
    void sendDeviceVpnState(DeviceVpnStates state, QString message);
    void sendDeviceVpnCurrentAuthServer(QString server);
    void sendWrongRequestMessage();
    // A tunnel's DNS change could not be taken back (it is tried again later).
    void sendDnsRestoreFailure();
    void sendUpdateClientState(States state, QString message);
    void sendRestartClientMessage(QJsonArray arguments);
    void sendDeviceVpnConfig(QJsonObject config);
    // The answer to a profile change that did not reach storage: the profile still in force,
    // marked "Error" as the configuration answers are.
    void sendDeviceVpnConfigError(QJsonObject config);
    void onCustomConfigChanged(SharedPointerConfig config);
    void onCustomConfigReset(bool succesfull);
    // The service is leaving its event loop: nothing more is written to the client.
    void onServiceEnding();

private slots:
    void onClientSocketMessage(QJsonObject object);
    void checkClientVersion(QJsonObject object);
    void processSetJsonConfigAndResponse(QJsonObject jObject);
    void processResetJsonConfigAndResponse();
    void sendProcessGetJsonConfigResponse();
    void sendPrintJsonConfigResponse();

private:
    bool hasUsableConfiguration() const;

    QLocalSocket* rawSocket; // owned by socket; kept for log lines only
    std::unique_ptr<TLocalSocket> socket;
    SharedPointerConfig configuration;
    // Set when the service reloads its configuration, which it does only after storing it.
    bool configurationReloaded = false;
    bool serviceEnding = false;
    WarningLimit warnings;
};

#pragma once

#include "Config.h"
#include "PublishedSocket.h"
#include "ServiceSettings.h"

#include <QJsonObject>
#include <QLocalServer>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <memory>

class ClientConnection;
class DeviceSession;
class QLocalSocket;
class QTranslator;
class UserSession;
namespace CustomConfig {
class ConfigStorage;
}

Q_DECLARE_LOGGING_CATEGORY(kavroService)

// Owns everything the service runs: the local server, the one client being served with its
// user session, the Device VPN, and the administrator's JSON configuration.
class KavroService : public QObject {
    Q_OBJECT
public:
    // Throws std::runtime_error when the TLS back end is unusable.
    explicit KavroService(ServiceSettings settings, QObject* parent = nullptr);
    ~KavroService() override;

    void start();
    bool isTerminalMode() const;

signals:
    void deviceVpnConfigChanged();
    void customConfigChanged(SharedPointerConfig customConfig);
    void resetCustomConfig(bool successfull);
    // The service leaves its event loop to be started again by the service manager.
    void ending();

private slots:
    void onClientSocketConnected();
    void onDeviceVpnConfigChanged();
    void onLocaleChanged(const QString& locale);
    void onDeviceVpnConfigSet(const QJsonObject& object);
    void onDeviceVpnConfigGet(const QJsonObject& object);
    void startDeviceSession();
    void clearClientConnection();
    void onResetCustomConfig();
    void onSetCustomConfig(const QJsonObject& config);
    void restartService();

private:
    void loadCustomConfig();
    void prepareClientSideSession(QLocalSocket& socket);
    // The one place where the user session's events reach the client and the client's
    // requests reach the session.
    void wireUserSession();
    void processTerminalSessionConfigChanges();
    void replaceClientConnection(ClientConnection* next);
    // A user session that is authorizing, updating or holds its tunnel keeps the Device VPN off.
    bool userSessionHoldsConnection() const;

    const ServiceSettings settings;
    QLocalServer localServer;
    ClientConnection* clientConnection = nullptr;
    UserSession* userSession = nullptr;
    DeviceSession* deviceSession = nullptr;
    QTranslator* clientTranslator = nullptr;
    SharedPointerConfig configuration;
    std::shared_ptr<CustomConfig::ConfigStorage> storage;
    // Declared last: the socket's name is withdrawn before the server closes.
    PublishedSocket socketFile;
};

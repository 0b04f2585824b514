#pragma once

#include "ServiceSettings.h"
#include "States.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

class UTMAuthorization;
class UpdateManager;

Q_DECLARE_LOGGING_CATEGORY(kavroUserSession)

// The authorization session of the desktop client the service currently serves.
// Created when a client is accepted, destroyed when it goes away; it reports every change of
// its state and every event for the client as a signal, which its owner passes on.
class UserSession : public QObject {
    Q_OBJECT
public:
    explicit UserSession(ServiceSettings settings, QObject* parent = nullptr);
    ~UserSession() override;

    // The first reports for a newly served client (the default UTM address, the state); called
    // once its owner has connected the signals.
    void start();

    void setState(States state, QString message, qint64 timeout = 0, bool permanent = false);
    States getState() const;
    QString getMessageOnUnauthRequest() const;
    void unauthorize(QString message);
    void stopUpdate();
    void stopAuthorization();

signals:
    void sessionStarting();
    void sessionClosed();
    void utmAddressLoaded(QString utmAddress);
    void updateClientState(States state, QString message, qint64 timeout, bool permanent);
    void requestToken(QString utmDomain, QString accessToken);
    void authChangedServer(QString server);
    void wgStatisticsChanged(QJsonObject object);
    void requested2FACode(QString message);
    void failed2FAWaiting();
    void welcomeUrlReceived(QString welcomeUrl);

public slots:
    void onAuthRequest(QString utmHost, QString login, QString password);
    void onSsoAuthRequest(QString utmHost, QString dcDomain);
    void onSsoToken(QString token);
    void onConfirm2FA(QString code);
    void onUnauthentication();
    void onAuthStateChanged(QJsonObject jObj);

private slots:
    void onAuthCompleted();
    void onAuthFailed(QString message, qint64 timeout, bool permanent = false);
    void onUpdateCompleted();
    void onUpdateFailed(QString message);
    void onUpdateRequired(QString domain, QString route);
    void onRequested2FACode(QString message);

private:
    // The state check, progress report, Device VPN pause and host lookup that both kinds of
    // authorization begin with; null when a request is ignored.
    UTMAuthorization* beginAuthorization(QString const& utmHost);

    const ServiceSettings settings;
    States state = States::Unauthorized;
    QPointer<UpdateManager> update;
    QPointer<UTMAuthorization> authorization;
};

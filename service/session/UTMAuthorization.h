#pragma once

#include "ServiceSettings.h"
#include "TimerSource.h"
#include "TunnelSlot.h"
#include "UtmChannel.h"
#include "UtmDialogue.h"
#include "UtmLog.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "wgengine.h"

namespace Ztna {
class ZtnaHandler;
} // namespace Ztna

// Per-user state of the terminal-server mode; 0 stands for a user without an entry.
using TerminalUserState = std::uint8_t;

// One authorization with one UTM, reported to its session by exactly one `failed`. It is made of
// three parts, wired here: the control connection with its host fail-over (UtmChannel), the
// dialogue that reads the UTM's messages (UtmDialogue), and the tunnel the UTM assigns
// (TunnelSlot); it adds the posture relay and the session's signals.
class UTMAuthorization : public QObject {
    Q_OBJECT
public:
    using State = UtmDialogue::State;
    using AuthType = UtmDialogue::AuthType;

    static constexpr int ProbeTimeoutMultiHostMs = UtmChannel::ProbeTimeoutMultiHostMs;
    static constexpr int TransferTimeoutMs = UtmChannel::TransferTimeoutMs;
    static constexpr int PingPeriodMs = UtmChannel::PingPeriodMs;
    static constexpr int ConnectTimeoutMs = UtmChannel::ConnectTimeoutMs;
    static constexpr int AnswerTimeoutMs = UtmDialogue::AnswerTimeoutMs;
    static constexpr qint64 MaxIncomingMessageBytes = UtmChannel::MaxIncomingMessageBytes;
    static constexpr qint64 MaxUtmRetrySeconds = UtmDialogue::MaxUtmRetrySeconds;
    // OpenSSL's bound for a common name, in characters.
    static constexpr qsizetype MaxCommonNameLength = 64;

    UTMAuthorization(QList<QString> const& hosts, ServiceSettings const& settings, QObject* parent);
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
    // One text message as the UTM would send it.
    void onSocketMessage(QString data);
    void onWireguardStatistic(WireguardStats statistic);
    TerminalUserState getTerminalUserState(std::wstring userUUID);
    void setTerminalUserState(std::wstring userUUID, TerminalUserState state);

protected:
    // How a harness without a network or devices makes the connection and the tunnel.
    struct PartMakers {
        std::function<UtmChannel*(QList<QString> const&, TimerSource&, QObject*)> channel;
        std::function<TunnelSlot*(TunnelSlot::Surroundings, TimerSource&, QObject*)> tunnel;
    };
    UTMAuthorization(QList<QString> const& hosts, ServiceSettings const& settings, PartMakers const& makers,
                     TimerSource& timers, QObject* parent);

private:
    void wire();
    void start(QSslConfiguration const& configuration);
    void checkFailed(QString const& message, qint64 timeout, bool permanent);
    void onMessage(QJsonObject const& message);
    void onTunnelChosen(UtmDialogue::Tunnel tunnel);
    void onRoutesUpdate(QJsonObject const& message);
    void onPostureRequest(QJsonObject const& message);
    QString tlsTunnelCommonName() const;

    UtmChannel* channel;
    UtmDialogue* dialogue;
    TunnelSlot* tunnel;
    std::unique_ptr<Ztna::ZtnaHandler> ztnaHandler;
    std::unordered_map<std::wstring, TerminalUserState> terminalUsers;
    std::mutex terminalUsersLock;
    // Set once `failed` has been emitted: every attempt reports its end exactly once.
    bool failedReported = false;
};

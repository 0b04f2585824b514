/*
 * Joins a control connection, a dialogue and a tunnel slot by signals into one authorization. A
 * start operation gives the dialogue its credentials and then opens the channel; messages from the
 * channel pass through onMessage to the dialogue, whose answers leave through the channel and
 * whose tunnel objects reach the slot. Ends reported by the parts meet in stopAuthorization, which
 * stops all three and emits `failed` unless that has already happened. The terminal user states
 * stand apart from this flow, in a map guarded by its own mutex.
 */
#include "UTMAuthorization.h"

#include "ChannelMessages.h"
#include "TunnelObject.h"
#include "UtmRetry.h"
#include "WireguardStatsJson.h"
#include "ZtnaHandler.h"

#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>

#include <exception>

Q_LOGGING_CATEGORY(kavroUTMAuthorization, "kavroUTMAuthorization", QtDebugMsg)

namespace {

const QString TerminalMultiHostText = QStringLiteral("The terminal server does not support multi-host configuration");
// Common name of the TLS tunnel certificate when neither the login, the client certificate nor
// the host name gives one.
const QString FallbackCommonName = QStringLiteral("agent");

// The text itself when it has 1 to `limit` characters (code points, as OpenSSL counts them), its
// first `limit` characters when longer, empty when empty.
QString fitted(QString const& text, qsizetype limit)
{
    // Counting in UTF-16 units would miscount and could cut a surrogate pair in half. With a limit
    // of 64, 63 letters followed by two emoji are 67 units but 65 code points, so the last emoji
    // goes and the first stays whole.
    QList<uint> characters = text.toUcs4();
    if (characters.size() > limit)
        characters.resize(limit);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()), characters.size());
}

QSslConfiguration defaultTlsConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The default configuration is shared by the process; this changes a copy, so that
    // verification holds here whatever the default says.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

QSslConfiguration clientCertificateConfiguration(QSslCertificate const& certificate, QSslKey const& key)
{
    // Building on the verifying configuration keeps the server check in place when the client also
    // presents a certificate.
    QSslConfiguration configuration = defaultTlsConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    return configuration;
}

} // namespace

UTMAuthorization::UTMAuthorization(QList<QString> const& hosts, ServiceSettings const& settings, QObject* parent)
    : UTMAuthorization(hosts, settings,
                       {[](QList<QString> const& list, TimerSource& timers, QObject* owner) {
                            return new UtmChannel(list, timers, owner);
                        },
                        [](TunnelSlot::Surroundings around, TimerSource& timers, QObject* owner) {
                            return new TunnelSlot(std::move(around), timers, owner);
                        }},
                       TimerSource::system(), parent)
{
}

// The tunnel is made in the body, once the channel and the dialogue exist, because its callbacks
// reach into both.
UTMAuthorization::UTMAuthorization(QList<QString> const& hosts, ServiceSettings const& settings,
                                   PartMakers const& makers, TimerSource& timers, QObject* parent)
    : QObject(parent)
    , channel(makers.channel(hosts, timers, this))
    , dialogue(new UtmDialogue(timers, this))
    , ztnaHandler(std::make_unique<Ztna::ZtnaHandler>())
{
    qCDebug(kavroUTMAuthorization) << "UTMAuthorization";
    channel->setIgnoreSslErrors(settings.ignoreSslErrors);
    // The slot receives functions, not values: address, certificate and host are known only after
    // a connection and may change with a fail-over, so they are read at the moment of building.
    // The address comes out as 0 when it has no IPv4 form. The ignore setting, in contrast, is
    // copied once.
    tunnel = makers.tunnel({[this] { return dialogue->state() == State::Authorized; },
                            [this] { return channel->peerAddress().toIPv4Address(); },
                            [this] { return channel->peerCertificateDer(); },
                            [this] { return channel->verifiedHost(); },
                            settings.ignoreSslErrors},
                           timers, this);
    // Names a certificate carries count only when it was verified.
    dialogue->setKerberosTargets(
        [this, verified = !settings.ignoreSslErrors] { return channel->kerberosTargets(verified); });
    // Comes last, since the connections need all four parts to exist.
    wire();
}

void UTMAuthorization::wire()
{
    connect(channel, &UtmChannel::probing, this, &UTMAuthorization::changedServer);
    connect(channel, &UtmChannel::opened, this, [this] { dialogue->connectionOpened(channel->peerAddress().toString()); });
    connect(channel, &UtmChannel::message, this, &UTMAuthorization::onMessage);
    connect(channel, &UtmChannel::failingOver, dialogue, &UtmDialogue::restart);
    // The signal carries the reason first and the delay second, the reverse of stopAuthorization,
    // so the two cannot be connected directly. A lost connection is never reported as permanent.
    connect(channel, &UtmChannel::lost, this, [this](QString const& reason, qint64 retryMs) {
        stopAuthorization(retryMs, reason);
    });

    connect(dialogue, &UtmDialogue::outgoing, channel, &UtmChannel::send);
    connect(dialogue, &UtmDialogue::ended, this, [this](QString const& message, qint64 retryMs, bool permanent) {
        stopAuthorization(retryMs, message, permanent);
    });
    // Unlike `ended`, which stops at once, this goes through checkFailed, where another host may
    // still get its chance.
    connect(dialogue, &UtmDialogue::failOverWanted, this, [this](QString const& message, qint64 retryMs) {
        checkFailed(message, retryMs, false);
    });
    // Slots run in the order of connection, so the channel notes the success before the session
    // hears of it through the next line.
    connect(dialogue, &UtmDialogue::completed, channel, &UtmChannel::noteSuccess);
    connect(dialogue, &UtmDialogue::completed, this, &UTMAuthorization::completed);
    connect(dialogue, &UtmDialogue::updateRequired, this,
            [this](QString const& route) { emit updateRequired(channel->currentHost(), route); });
    connect(dialogue, &UtmDialogue::tunnelChosen, this, &UTMAuthorization::onTunnelChosen);
    connect(dialogue, &UtmDialogue::tunnelObject, tunnel, &TunnelSlot::offer);
    connect(dialogue, &UtmDialogue::routesUpdate, this, &UTMAuthorization::onRoutesUpdate);
    connect(dialogue, &UtmDialogue::postureRequest, this, &UTMAuthorization::onPostureRequest);
    connect(dialogue, &UtmDialogue::requestToken, this, &UTMAuthorization::requestToken);
    connect(dialogue, &UtmDialogue::requested2FACode, this, &UTMAuthorization::requested2FACode);
    connect(dialogue, &UtmDialogue::failed2FAWaiting, this, &UTMAuthorization::failed2FAWaiting);
    connect(dialogue, &UtmDialogue::welcomeUrlReceived, this, &UTMAuthorization::welcomeUrlReceived);

    // With a tunnel, the welcome page is shown once the tunnel is built, before it is up.
    connect(tunnel, &TunnelSlot::built, dialogue, &UtmDialogue::deliverWelcomeUrl);
    connect(tunnel, &TunnelSlot::up, dialogue, &UtmDialogue::tunnelCameUp);
    // A tunnel that goes down ends the whole authorization. stopAuthorization then calls release()
    // on the slot while the slot is still emitting `down`.
    connect(tunnel, &TunnelSlot::down, this,
            [this](QString const& message) { stopAuthorization(utmretry::AfterFailureMs, message); });
    connect(tunnel, &TunnelSlot::statistic, this, &UTMAuthorization::onWireguardStatistic);

    // Each posture report goes back to the UTM as one message.
    connect(ztnaHandler.get(), &Ztna::ZtnaHandler::collected, this, [this](const QJsonValue& report) {
        if (report.isObject())
            channel->send(report.toObject());
    });
}

// The parts are child objects and are deleted only by the QObject base, after this body and after
// members such as ztnaHandler are gone. Releasing the tunnel here happens while everything its
// callbacks use is still alive. No `failed` is emitted on this path.
UTMAuthorization::~UTMAuthorization()
{
    qCDebug(kavroUTMAuthorization) << "~UTMAuthorization";
    tunnel->release();
    if (dialogue->state() == State::Authorized) {
        // Written straight out and flushed: the socket goes with this object, and a failed write
        // must not report a failure from inside the destructor.
        channel->sendFinal(QByteArrayLiteral("{\"type\":\"unauthorize\"}\n"));
    }
}

// ---- start operations -------------------------------------------------------------------------

void UTMAuthorization::startWithPassword(QString const& login, QString const& password)
{
    qCDebug(kavroUTMAuthorization) << "startWithPassword";
    // The credentials must be in the dialogue before the channel opens, because the `opened`
    // signal sets the dialogue going. The other start operations keep the same order.
    dialogue->usePassword(login, password);
    start(defaultTlsConfiguration());
}

void UTMAuthorization::startWithSSO(QString const& domain)
{
    qCDebug(kavroUTMAuthorization) << "startWithSSO";
    dialogue->useSso(domain);
    start(defaultTlsConfiguration());
}

void UTMAuthorization::startWithCertificate(QSslCertificate const& certificate, QSslKey const& key)
{
    qCDebug(kavroUTMAuthorization) << "startWithCertificate";
    // The dialogue learns only the kind of login; the certificate and key travel in the TLS
    // configuration and are presented in the handshake.
    dialogue->useCertificate();
    start(clientCertificateConfiguration(certificate, key));
}

void UTMAuthorization::startWithTerminal(QSslCertificate const& certificate, QSslKey const& key)
{
    qCDebug(kavroUTMAuthorization) << "startWithTerminal";
    // Refused before anything is opened. The signal is emitted inside this call, so the session
    // has to be connected beforehand, and the flag keeps a later stop from reporting a second
    // time.
    if (channel->moreThanOneHost()) {
        qCCritical(kavroUTMAuthorization) << TerminalMultiHostText;
        failedReported = true;
        emit failed(TerminalMultiHostText, utmretry::Immediately, false);
        return;
    }
    dialogue->useTerminal();
    start(clientCertificateConfiguration(certificate, key));
}

void UTMAuthorization::start(QSslConfiguration const& configuration)
{
    channel->open(configuration);
}

void UTMAuthorization::sendToken(QString const& token)
{
    dialogue->sendToken(token);
}

void UTMAuthorization::send2FACredits(QString code)
{
    dialogue->send2FACredits(code);
}

// ---- the UTM's messages -----------------------------------------------------------------------

void UTMAuthorization::onSocketMessage(QString data)
{
    // Text that does not parse gives a null document, for which isObject() is false, so malformed
    // text and JSON arrays are both dropped without a report.
    const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8());
    if (document.isObject())
        onMessage(document.object());
}

void UTMAuthorization::onMessage(QJsonObject const& message)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    // Tunnel objects skip the flush so that a burst can collapse into its newest. If objects A and
    // B arrive, followed by a routes message, B replaces A, and B is built before the routes are
    // handled.
    if (type != QLatin1String("tunnel_wg") && type != QLatin1String("tunnel_tls")) {
        tunnel->flushPending();
        // Building the waiting tunnel can fail and, through `down`, stop the authorization in the
        // middle of this call; the message then has no dialogue left to go to.
        if (dialogue->state() == State::Stopped)
            return;
    }
    dialogue->handle(message);
}

void UTMAuthorization::onTunnelChosen(UtmDialogue::Tunnel kind)
{
    QJsonObject message;
    try {
        // Both preparations throw when the key material cannot be made. The exception is turned
        // into an ordinary end here, as it must not pass through the signal that called this slot,
        // and nothing is sent.
        message = kind == UtmDialogue::Tunnel::Wireguard ? tunnel->prepareWireguard()
                                                          : tunnel->prepareTls(tlsTunnelCommonName());
    } catch (const std::exception& e) {
        stopAuthorization(utmretry::AfterFailureMs, QString::fromUtf8(e.what()));
        return;
    }
    channel->send(message);
}

QString UTMAuthorization::tlsTunnelCommonName() const
{
    // The UTM knows the tunnel by the certificate sent in "tunnel_tls"; the name is for people
    // reading its logs. Single sign-on and the Device VPN have no login.
    const QString login = dialogue->login();
    if (!login.isEmpty())
        return fitted(login, MaxCommonNameLength);
    // Without a client certificate the list is empty. Only the first name counts, and if it is
    // empty the host name is tried next.
    const QStringList ownNames = channel->tlsConfiguration().localCertificate().subjectInfo(QSslCertificate::CommonName);
    if (!ownNames.isEmpty() && !ownNames.constFirst().isEmpty())
        return fitted(ownNames.constFirst(), MaxCommonNameLength);
    const QString hostName = fitted(QSysInfo::machineHostName(), MaxCommonNameLength);
    return hostName.isEmpty() ? FallbackCommonName : hostName;
}

void UTMAuthorization::onRoutesUpdate(QJsonObject const& message)
{
    // A message without "routes" passes on an undefined value, so routeList decides what a missing
    // list means.
    tunnel->updateRoutes(tunnelobject::routeList(message.value(QStringLiteral("routes"))));
}

void UTMAuthorization::onPostureRequest(QJsonObject const& message)
{
    // The flags have to be updated first, so that the collection follows this request. The report
    // comes back through `collected`, which wire() forwards to the UTM.
    ztnaHandler->updateFlags(message);
    ztnaHandler->collect(QUuid::createUuid());
}

void UTMAuthorization::onWireguardStatistic(WireguardStats statistic)
{
    emit authStateChanged(
        clientchannel::Numbered{MessageType::WgStatistics, wireguard::statsToJsonObject(statistic)}.toJson());
}

// ---- ending -----------------------------------------------------------------------------------

void UTMAuthorization::checkFailed(QString const& message, qint64 timeout, bool permanent)
{
    // A permanent failure, or one without an authentication type, ends the attempt. Otherwise the
    // channel takes over with the message and the delay, and a `lost` from it leads back to
    // stopAuthorization.
    if (permanent || dialogue->authType() == AuthType::None) {
        stopAuthorization(timeout, message, permanent);
        return;
    }
    channel->failOver(message, timeout);
}

void UTMAuthorization::stopAuthorization(qint64 timeout, QString message, bool permanent)
{
    qCDebug(kavroUTMAuthorization) << "stopAuthorization";
    // The dialogue stops first, so that whatever closing the channel and releasing the tunnel set
    // off finds it stopped. These three calls run on every stop, even after the end was reported.
    dialogue->stop();
    channel->close();
    tunnel->release();
    if (failedReported)
        return;
    // Set before the signal, because a receiver may cause another stop while it is still handling
    // this one.
    failedReported = true;
    emit failed(message, timeout, permanent);
}

// ---- terminal users ---------------------------------------------------------------------------

TerminalUserState UTMAuthorization::getTerminalUserState(std::wstring userUUID)
{
    std::lock_guard lock(terminalUsersLock);
    // find() rather than operator[], so that asking about an unknown user does not create an
    // entry.
    const auto found = terminalUsers.find(userUUID);
    return found == terminalUsers.end() ? TerminalUserState(0) : found->second;
}

void UTMAuthorization::setTerminalUserState(std::wstring userUUID, TerminalUserState userState)
{
    std::lock_guard lock(terminalUsersLock);
    const auto found = terminalUsers.find(userUUID);
    // Setting 0 for a known user removes the entry: after 2 and then 0, getTerminalUserState finds
    // nothing and returns 0.
    if (found == terminalUsers.end())
        terminalUsers.emplace(userUUID, userState);
    else if (userState == 0)
        terminalUsers.erase(found);
    else
        found->second = userState;
}

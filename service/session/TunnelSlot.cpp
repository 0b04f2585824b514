/*
 * Builds, watches and tears down the tunnel that belongs to an authorization. A prepare method
 * makes the key material and returns the public part as JSON; a tunnel object then goes through
 * offer() and a zero-length timer to applyPending(), which builds by type. The signals built, up
 * and down report progress, and `tunnelUp` helps decide whether a closed TLS connection is
 * reported or rebuilt. release() undoes all of this and drops the key material, so a prepare
 * method has to run again before the next tunnel.
 */
#include "TunnelSlot.h"

#include "ProcessExecutor.h"
#include "StandInToolsFolder.h"
#include "TLSConnection.h"
#include "TLSConnectionManager.h"
#include "UtmLog.h"
#include "UtmRetry.h"
#include "Wireguard.h"
#include "WireguardManager.h"
#include "WireguardStateNotifier.h"
#include "X25519KeyText.h"
#include "x509cert.h"

#include <QCoreApplication>

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace {

// The user reads these as the authorization's own texts.
QString translated(const char* text)
{
    return QCoreApplication::translate("UTMAuthorization", text);
}

// clear() alone would leave the characters in the buffer, and a plain memset before it could be
// optimised away; OPENSSL_cleanse is not.
void wipe(std::string& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

} // namespace

TunnelSlot::TunnelSlot(Surroundings around, TimerSource& timers, QObject* parent)
    : QObject(parent)
    , surroundings(std::move(around))
    , pendingTimer(timers.create(this, true))
    , tlsRebuildTimer(timers.create(this, true))
{
    connect(pendingTimer, &Timer::timeout, this, &TunnelSlot::applyPending);
    connect(tlsRebuildTimer, &Timer::timeout, this, &TunnelSlot::startTls);
}

TunnelSlot::~TunnelSlot()
{
    release();
}

// ---- key material -----------------------------------------------------------------------------

QJsonObject TunnelSlot::prepareWireguard()
{
    // Only the public key goes into the returned object. The manager is kept because
    // startWireguard() configures the tunnel through it, and applyPending() ignores a WireGuard
    // object when there is none.
    wireguard.manager = std::make_unique<wireguard::WireguardManager>();
    return {{QStringLiteral("type"), QStringLiteral("tunnel_wg")},
            {QStringLiteral("public_key"), wireguard::x25519keyToString(wireguard.manager->getPublicKey())}};
}

QJsonObject TunnelSlot::prepareTls(QString const& commonName)
{
    // Made before releaseTls(), so that an exception here leaves the earlier connection and key
    // untouched. The new key can be stored only after releaseTls(), which wipes the key field.
    const X509Certificate certificate(commonName.toStdString(), 1, X509Certificate::KeyType::Ec);
    releaseTls();
    tls.certificatePem = certificate.getCert();
    tls.privateKeyPem = certificate.getPrivateKey();
    const std::vector<uint8_t> der = certificate.getCertDer();
    const QByteArray derBytes(reinterpret_cast<const char*>(der.data()), qsizetype(der.size()));
    return {{QStringLiteral("type"), QStringLiteral("tunnel_tls")},
            {QStringLiteral("certificate"), QString::fromLatin1(derBytes.toBase64())}};
}

// ---- tunnel objects ---------------------------------------------------------------------------

void TunnelSlot::offer(QJsonObject const& tunnelObject)
{
    if (pendingTimer->isActive())
        qCDebug(kavroUTMAuthorization) << "A newer tunnel object replaces one not yet built";
    pending = tunnelObject;
    // A zero delay leaves the build to the event loop, so offer() returns before a signal of the
    // build is emitted, and of several objects offered before the timer fires only the last is
    // built.
    pendingTimer->start(0);
}

void TunnelSlot::flushPending()
{
    if (!pendingTimer->isActive())
        return;
    pendingTimer->stop();
    applyPending();
}

void TunnelSlot::applyPending()
{
    // Taken out first, because handlers of the signals emitted below may offer another object,
    // which clearing afterwards would lose. Authorization is tested now, as it may have ended
    // since offer().
    const QJsonObject object = pending;
    pending = QJsonObject();
    const QString type = object.value(QStringLiteral("type")).toString();
    if (!surroundings.authorized() || type.isEmpty())
        return;
    if (type == QLatin1String("tunnel_wg")) {
        if (wireguard.manager)
            startWireguard(object);
        return;
    }
    // A type other than tunnel_wg is treated as TLS. The request and address are stored because
    // each rebuild uses them again, and a rebuild still waiting for the previous object is
    // cancelled.
    tls.request = object;
    tls.utmIPv4 = surroundings.utmIPv4();
    tls.rebuilds = 0;
    tlsRebuildTimer->stop();
    if (startTls())
        emit built();
}

void TunnelSlot::startWireguard(QJsonObject const& object)
{
    if (wireguard.tunnel) {
        qCWarning(kavroUTMAuthorization) << "Replacing old wg tunnel";
        deleteWireguardTunnel();
    }
    try {
        wireguard.tunnel = buildWireguardTunnel(object, surroundings.utmIPv4());
    } catch (const std::exception& e) {
        emit down(QString::fromUtf8(e.what()));
        return;
    }
    using Notifier = wireguard::WireguardStateNotifier;
    // The weak reference keeps the notifier from prolonging the tunnel's life. It has no parent,
    // so deleteWireguardTunnel() has to delete it.
    wireguard.notifier = new Notifier(wireguard.tunnel.toWeakRef(), nullptr);
    connect(wireguard.notifier, &Notifier::up, this, [this] {
        qCDebug(kavroUTMAuthorization) << "Wireguard tunnel is established";
        tunnelUp = true;
        emit up();
    });
    const auto closed = [this] { emit down(translated("Wireguard VPN-tunnel is closed")); };
    connect(wireguard.notifier, &Notifier::down, this, closed);
    connect(wireguard.notifier, &Notifier::networkError, this, closed);
    connect(wireguard.notifier, &Notifier::statisticChanged, this, &TunnelSlot::statistic);
    emit built();
}

bool TunnelSlot::startTls()
{
    qCDebug(kavroUTMAuthorization) << "startTls";
    deleteTls();
    try {
        tls.manager = std::make_unique<tlsconnection::TLSConnectionManager>(tls.certificatePem, tls.privateKeyPem);
        tls.manager->setControlChannelCertificate(surroundings.utmCertificateDer());
        tls.manager->setIgnoreTlsErrors(surroundings.ignoreTlsErrors);
        if (surroundings.utmVerifiedHost)
            tls.manager->setControlChannelHost(surroundings.utmVerifiedHost());
        tls.connection = buildTlsTunnel(tls.request, tls.utmIPv4);
        // The connection emits from its own thread.
        const auto once = static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection);
        connect(tls.connection.get(), &tlsconnection::TLSConnection::connected, this, [this] {
            qCDebug(kavroUTMAuthorization) << "TLS is established";
            tunnelUp = true;
            emit up();
        }, once);
        connect(tls.connection.get(), &tlsconnection::TLSConnection::disconnected, this, &TunnelSlot::onTlsClosed, once);
        tls.connection->start();
    } catch (const std::exception& e) {
        emit down(QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

void TunnelSlot::onTlsClosed()
{
    // A connection that closes after a tunnel was up is reported as lost; only one that closes
    // before that is tried again, and only while authorized.
    if (!surroundings.authorized() || tunnelUp) {
        emit down(translated("TLS connection is closed"));
        return;
    }
    deleteTls();
    // A limit of N allows N + 1 tries in all, since the first build is not a rebuild. The test
    // also bounds the shift in the delay below.
    if (tls.rebuilds >= MaxTlsRebuilds) {
        qCWarning(kavroUTMAuthorization) << "The TLS data connection did not come up in" << tls.rebuilds + 1 << "tries";
        emit down(translated("TLS connection is closed"));
        return;
    }
    // Against a data port that stays unreachable, rebuilding at once would tear down and build
    // the device, routes and DNS several times a second.
    const int delayMs = std::min(FirstTlsRebuildDelayMs << tls.rebuilds, LongestTlsRebuildDelayMs);
    // Raised only after the delay was taken from it, so the waits are the first delay times 1, 2,
    // 4 and so on, up to the cap.
    ++tls.rebuilds;
    qCInfo(kavroUTMAuthorization) << "The TLS data connection is rebuilt in" << delayMs << "ms";
    tlsRebuildTimer->start(delayMs);
}

namespace {

// Routes and DNS go through the stand-in tools: without them no tunnel can be built, and the user
// learns why instead of only which step failed.
void requireStandInTools()
{
    // Throws instead of returning a result, so that the catch blocks of both start methods pass
    // the reason on through down().
    if (!ProcessExecutor::toolsDirectory().isEmpty())
        return;
    QString reason = stand_in_tools::refusalOfThisProgram();
    if (reason.isEmpty())
        reason = QStringLiteral("The stand-in tools are not used");
    throw std::runtime_error(reason.toStdString());
}

} // namespace

QSharedPointer<wireguard::Wireguard> TunnelSlot::buildWireguardTunnel(QJsonObject const& object, quint32 utmIPv4)
{
    requireStandInTools();
    return wireguard.manager->configure(object, utmIPv4);
}

QSharedPointer<tlsconnection::TLSConnection> TunnelSlot::buildTlsTunnel(QJsonObject const& object, quint32 utmIPv4)
{
    requireStandInTools();
    return tls.manager->configure(object, utmIPv4);
}

// ---- running tunnel ---------------------------------------------------------------------------

void TunnelSlot::updateRoutes(QList<std::pair<QHostAddress, int>> const& routes)
{
    // Routes go only to a tunnel that exists now and are not remembered for a later one. A failed
    // update is reported through down(); nothing is released here.
    if (wireguard.tunnel && !wireguard.tunnel->setRoutes(routes)) {
        qCDebug(kavroUTMAuthorization) << "wireguard route update failure";
        emit down(translated("Wireguard VPN-tunnel is closed"));
    }
    if (tls.connection && !tls.connection->setRoutes(routes)) {
        qCDebug(kavroUTMAuthorization) << "tls route update failure";
        emit down(translated("TLS connection is closed"));
    }
}

bool TunnelSlot::isUp() const
{
    return tunnelUp;
}

// ---- release ----------------------------------------------------------------------------------

void TunnelSlot::release()
{
    pendingTimer->stop();
    pending = QJsonObject();
    deleteWireguardTunnel();
    wireguard.manager.reset();
    releaseTls();
    tunnelUp = false;
}

void TunnelSlot::deleteWireguardTunnel()
{
    // The notifier goes first, so that closing the tunnel is not reported as down.
    delete wireguard.notifier;
    wireguard.notifier = nullptr;
    wireguard.tunnel.reset();
}

void TunnelSlot::deleteTls()
{
    if (tls.connection) {
        // The `disconnected` it emits while it is torn down must not reach us.
        tls.connection->disconnect(this);
        tls.connection.reset();
    }
    tls.manager.reset();
}

void TunnelSlot::releaseTls()
{
    tlsRebuildTimer->stop();
    deleteTls();
    wipe(tls.privateKeyPem);
    // A certificate is public, so clearing it without wiping is enough.
    tls.certificatePem.clear();
}

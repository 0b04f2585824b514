/*
 * Keeps one X25519 key pair and turns a JSON answer into a tunnel session that uses it. Reading
 * the fields comes first, checking them next and building the session after that, so a bad key,
 * address or port is refused before any device or route exists. A failed check is logged and
 * thrown. The manager keeps no reference to the session, so its lifetime is up to the caller.
 */
#include "WireguardManager.h"

#include "TunnelObject.h"

#include <QHostAddress>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QStringList>
#include <QVariant>

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <stdexcept>

Q_LOGGING_CATEGORY(kavroWireguardManager, "kavroWireguardManager", QtDebugMsg)

namespace wireguard {

namespace {

constexpr int KeySize = sizeof(X25519Key::key);

[[noreturn]] void refuse(char const* text)
{
    qCCritical(kavroWireguardManager) << text;
    throw std::runtime_error(text);
}

bool isAllZero(X25519Key const& key)
{
    // ORing the bytes together gives zero only when every byte is zero.
    unsigned char bits = 0;
    for (unsigned char const byte : key.key)
        bits |= byte;
    return bits == 0;
}

} // namespace

WireguardManager::WireguardManager()
    : WireguardManager(wgengine_generate_private_key())
{
}

// The private key is declared before the public one, so it is already set when the public key is
// derived from it.
WireguardManager::WireguardManager(X25519Key const& key)
    : privateKey(key)
    , publicKey(wgengine_public_key(privateKey))
{
    qCDebug(kavroWireguardManager) << "WireguardManager::WireguardManager";
    if (isAllZero(privateKey))
        refuse("Unable to generate a WireGuard key");
}

WireguardManager::~WireguardManager()
{
    // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(privateKey.key, KeySize);
}

X25519Key const& WireguardManager::getPublicKey() const
{
    return publicKey;
}

QSharedPointer<Wireguard> WireguardManager::configure(QJsonObject const& tunnel, unsigned int utmIPv4) const
{
    qCDebug(kavroWireguardManager) << "WireguardManager::configure";

    unsigned int const clientIPv4 = tunnelobject::clientAddress(tunnel.value(QLatin1StringView("client_tunnel_ipv4")).toString());
    QString const dns = tunnel.value(QLatin1StringView("dns_ipv4")).toString();
    QString const dnsSuffix = tunnel.value(QLatin1StringView("dns_suffix")).toString();
    QByteArray const serverKey =
        QByteArray::fromBase64(tunnel.value(QLatin1StringView("public_key")).toString().toLatin1());
    // toInt gives 0 for a missing or non-numeric value, which the range check below refuses.
    int const port = tunnel.value(QLatin1StringView("server_port")).toInt();
    QList<std::pair<QHostAddress, int>> const routes = tunnelobject::routeList(tunnel.value(QLatin1StringView("forward_nets")));

    // fromBase64 skips invalid characters, so the decoded length is checked; this also keeps the
    // memcpy below inside the buffer.
    if (serverKey.size() != KeySize)
        refuse("Invalid public_key");
    // Without a usable address or port the tunnel could never carry traffic, yet would be
    // reported as built.
    if (clientIPv4 == 0)
        refuse("Invalid client_tunnel_ipv4");
    // Must precede the cast to unsigned short, which would turn 65537 into 1.
    if (port <= 0 || port > std::numeric_limits<unsigned short>::max())
        refuse("Invalid server_port");

    X25519Key serverPublic;
    std::memcpy(serverPublic.key, serverKey.constData(), KeySize);

    QSharedPointer<Wireguard> session(new Wireguard(privateKey, serverPublic, utmIPv4,
                                                    static_cast<unsigned short>(port), clientIPv4, dns, dnsSuffix));
    if (!session->setRoutes(routes))
        refuse("Unable to set Routes"); // releasing the session on the way out undoes everything
    return session;
}

} // namespace wireguard

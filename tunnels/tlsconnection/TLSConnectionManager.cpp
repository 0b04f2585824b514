/*
 * Checks the UTM's tunnel object and builds a connection from it, combined with the credentials
 * and control channel settings stored here beforehand. configure reads all fields first and
 * refuses a bad address or port before anything is constructed. It then builds the connection,
 * passes on the trust settings and applies the routes last. The caller gets the connection back
 * unstarted, and a refusal reaches it as an exception after being logged.
 */
#include "TLSConnectionManager.h"

#include "TunnelObject.h"

#include <QHostAddress>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QStringList>
#include <QVariant>

#include <openssl/crypto.h>

#include <limits>
#include <stdexcept>

Q_LOGGING_CATEGORY(kavroTLSConnectionManager, "kavroTLSConnectionManager", QtDebugMsg)

namespace tlsconnection {

namespace {

[[noreturn]] void refuse(char const* text)
{
    qCCritical(kavroTLSConnectionManager) << text;
    throw std::runtime_error(text);
}

} // namespace

TLSConnectionManager::TLSConnectionManager(std::string const& certificate, std::string const& key)
    : certificate(certificate)
    , key(key)
{
    qCDebug(kavroTLSConnectionManager) << "TLSConnectionManager::TLSConnectionManager";
}

TLSConnectionManager::~TLSConnectionManager()
{
    // Wipes this object's copy of the private key before the string frees its memory; unlike a
    // plain memset, the compiler does not drop this call.
    OPENSSL_cleanse(key.data(), key.size());
}

// Like the other two setters, this has to run before the configure call that should use the value.
void TLSConnectionManager::setControlChannelCertificate(QByteArray const& certificateDer)
{
    controlChannelCertificate = certificateDer;
}

void TLSConnectionManager::setControlChannelHost(QString const& host)
{
    controlChannelHost = host;
}

void TLSConnectionManager::setIgnoreTlsErrors(bool ignore)
{
    ignoreTlsErrors = ignore;
}

QSharedPointer<TLSConnection> TLSConnectionManager::configure(QJsonObject const& tunnel, unsigned int utmIPv4) const
{
    qCDebug(kavroTLSConnectionManager) << "TLSConnectionManager::configure";

    QString const addressText = tunnel.value(QLatin1StringView("client_tunnel_ipv4")).toString();
    unsigned int const clientIPv4 = tunnelobject::clientAddress(addressText);
    int const prefix = QHostAddress::parseSubnet(addressText).second;
    QString const dns = tunnel.value(QLatin1StringView("dns_ipv4")).toString();
    QString const dnsSuffix = tunnel.value(QLatin1StringView("dns_suffix")).toString();
    int const port = tunnel.value(QLatin1StringView("server_port")).toInt();
    QList<std::pair<QHostAddress, int>> const routes = tunnelobject::routeList(tunnel.value(QLatin1StringView("forward_nets")));
    // Without a host nothing would be name-checked: any certificate the system trusts, issued
    // for any name, would take the tunnel. The control channel's host stands in.
    QString const namedHost = tunnel.value(QLatin1StringView("host")).toString();
    std::string const host = (namedHost.isEmpty() ? controlChannelHost : namedHost).toStdString();

    // Without a usable address or port the tunnel could never carry traffic, yet would be built.
    if (clientIPv4 == 0)
        refuse("Invalid client_tunnel_ipv4");
    // The range is checked on the int, before the cast below: 65535 passes, while 65536 would turn
    // into port 0. A missing or non-numeric server_port reads as 0 and is refused here as well.
    if (port <= 0 || port > std::numeric_limits<unsigned short>::max())
        refuse("Invalid server_port");

    QSharedPointer<TLSConnection> connection(new TLSConnection(certificate, key, host, utmIPv4,
                                                               static_cast<unsigned short>(port), clientIPv4, prefix,
                                                               dns, dnsSuffix));
    // Both trust settings are in place before the caller can call start(), which the certificate
    // requires.
    connection->setControlChannelCertificate(controlChannelCertificate);
    connection->setIgnoreTlsErrors(ignoreTlsErrors);
    if (!connection->setRoutes(routes))
        refuse("Unable to set Routes"); // releasing the connection on the way out undoes everything
    return connection;
}

} // namespace tlsconnection

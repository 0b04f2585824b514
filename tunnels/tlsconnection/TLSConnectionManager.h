#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSharedPointer>
#include <QString>

#include <string>

#include "TLSConnection.h"

namespace tlsconnection {

// Holds the client certificate and key generated for one authorization and turns the UTM's
// "tunnel_tls" answer into a TLSConnection with its device, routes and DNS change in place.
class TLSConnectionManager {
public:
    TLSConnectionManager(std::string const& certificate, std::string const& key);
    ~TLSConnectionManager();

    TLSConnectionManager(TLSConnectionManager const&) = delete;
    TLSConnectionManager& operator=(TLSConnectionManager const&) = delete;

    // Builds the connection (not started) to the UTM at utmIPv4 (host byte order). Throws
    // std::runtime_error or std::system_error when the object cannot be applied.
    QSharedPointer<TLSConnection> configure(QJsonObject const& tunnel, unsigned int utmIPv4) const;
    // The server certificate (DER) the control channel verified; the connections configure
    // builds accept an untrusted data server only with its public key.
    void setControlChannelCertificate(QByteArray const& certificateDer);
    // The host name the control channel verified its server under: a "tunnel_tls" without
    // "host" is connected and name-checked as this host.
    void setControlChannelHost(QString const& host);
    // Handed to every connection configure builds (the service's "ignore-ssl-errors").
    void setIgnoreTlsErrors(bool ignore);

private:
    std::string certificate;
    std::string key;
    QByteArray controlChannelCertificate;
    QString controlChannelHost;
    bool ignoreTlsErrors = false;
};

} // namespace tlsconnection

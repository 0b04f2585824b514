#pragma once

#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

// The names under which the control channel's server was verified: what the data connection is
// name-checked against, and the only services a Kerberos ticket may be asked for.
namespace controlchannel {

// The host the server was verified under: the URL's host, or, for an address whose server
// presented the certificate of the fixed peer name (tolerated there), that name.
QString verifiedHost(QUrl const& url, QSslCertificate const& peer, QString const& fixedPeerName);

// The host names a Kerberos ticket may be asked for: the URL's host when it is a name, and,
// when the certificate was verified, the exact (not wildcard) names it carries. Lower case,
// without a trailing dot.
QStringList kerberosTargets(QUrl const& url, QSslCertificate const& peer, bool certificateVerified);

// The UTM's "computer_name" as a Kerberos target: its normalised form when it is a plain host
// name among the targets, else empty text.
QString acceptedKerberosTarget(QString const& computerName, QStringList const& targets);

} // namespace controlchannel

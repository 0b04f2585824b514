/*
 * Works out which host names the control connection stands for. kerberosTargets() builds the
 * permitted list from the URL and the verified certificate, and acceptedKerberosTarget() checks a
 * single name against such a list. Both use normalised(), so "UTM.Local." and "utm.local" count as
 * the same name.
 */
#include "ControlChannelNames.h"

#include "DnsSrv.h"

#include <QHostAddress>
#include <QMultiMap>
#include <QSsl>

namespace controlchannel {

namespace {

QString normalised(QString const& name)
{
    QString text = name.toLower();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

bool isAddress(QString const& host)
{
    return DnsSrv::isValidIp(host);
}

} // namespace

QString verifiedHost(QUrl const& url, QSslCertificate const& peer, QString const& fixedPeerName)
{
    const QString host = url.host();
    if (isAddress(host) && !peer.isNull() && peer.subjectDisplayName() == fixedPeerName)
        return fixedPeerName;
    return host;
}

QStringList kerberosTargets(QUrl const& url, QSslCertificate const& peer, bool certificateVerified)
{
    QStringList names;
    if (!url.host().isEmpty() && !isAddress(url.host()))
        names.append(normalised(url.host()));
    // An unverified certificate could carry whatever names its sender chose, so without
    // verification the URL's host is the only target, or there is none when the URL holds an
    // address.
    if (certificateVerified && !peer.isNull()) {
        // A wildcard would stand for every host of a domain, each a service of its own.
        QStringList carried = peer.subjectAlternativeNames().values(QSsl::DnsEntry);
        carried += peer.subjectInfo(QSslCertificate::CommonName);
        for (const QString& name : carried) {
            const QString target = normalised(name);
            // The common name often repeats an alternative name; each is kept once.
            if (!target.contains(QLatin1Char('*')) && !names.contains(target))
                names.append(target);
        }
    }
    return names;
}

QString acceptedKerberosTarget(QString const& computerName, QStringList const& targets)
{
    const QString target = normalised(computerName);
    // Only a plain host name: "@" or "/" would name another realm or another principal.
    if (!DnsSrv::isValidHostName(target.toStdString()) || !targets.contains(target))
        return QString();
    return target;
}

} // namespace controlchannel

#include "DNSConfig.h"

#include "NetworkServices.h"
#include "ProcessExecutor.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QSettings>

#include <stdexcept>

Q_LOGGING_CATEGORY(kavroDNSConfig, "kavroDNSConfig", QtDebugMsg)

namespace {

constexpr char SettingsGroup[] = "NetworkManager";
constexpr char UsedConnectionKey[] = "usedConnection";
constexpr char AddedDnsServerKey[] = "addedDnsServer";
constexpr char ResolverFile[] = "/etc/resolv.conf";

QSettings serviceSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kavro"), QStringLiteral("Agent"));
}

// The UTM's server text reaches a command line: only a plain IPv4 address in its usual form passes.
bool isPlainIPv4(QString const& text)
{
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol
        && address.toString() == text;
}

QStringList nonEmptyLines(QByteArray const& output)
{
    QStringList lines;
    for (const QString& line : QString::fromLocal8Bit(output).split(QLatin1Char('\n'))) {
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

bool reportsActiveStatus(QByteArray const& ifconfigOutput)
{
    for (const QString& line : nonEmptyLines(ifconfigOutput)) {
        const QStringList parts = line.split(QLatin1Char(':'));
        if (parts.size() == 2 && parts[0].trimmed() == QLatin1String("status"))
            return parts[1].trimmed() == QLatin1String("active");
    }
    return false;
}

} // namespace

DNSConfig::DNSConfig(QString const& dns, QString const& dnsSuffix)
{
    qCDebug(kavroDNSConfig) << __func__;
    removeChanges();
    if (!dns.isEmpty() && !updateNameServer(dns))
        throw std::runtime_error("Can't update nameservers configuration");
    if (!dnsSuffix.isEmpty() && !updateDnsSuffix(dnsSuffix))
        throw std::runtime_error("Can't update dns suffix configuration");
}

DNSConfig::~DNSConfig()
{
    qCDebug(kavroDNSConfig) << __func__;
    removeChanges();
}

QString DNSConfig::getActiveConnectionName()
{
    qCDebug(kavroDNSConfig) << __func__;
    for (const platform::NetworkService& service : platform::listNetworkServices()) {
        if (!service.enabled || service.bsdName.empty())
            continue;
        const QString bsdName = QString::fromStdString(service.bsdName);
        QByteArray output;
        if (ProcessExecutor::exec(QStringLiteral("ifconfig"), {bsdName}, &output, nullptr) != 0)
            continue;
        if (!reportsActiveStatus(output))
            continue;
        qCDebug(kavroDNSConfig).noquote() << "Active Network Service Id: " + QString::fromStdString(service.serviceId);
        qCDebug(kavroDNSConfig).noquote() << "Active Network iface: " + bsdName;
        return QString::fromStdString(service.name);
    }
    return {};
}

QStringList DNSConfig::getCurrentNameServers(QString const& service)
{
    qCDebug(kavroDNSConfig) << __func__;
    QByteArray output;
    if (ProcessExecutor::exec(QStringLiteral("networksetup"), {QStringLiteral("-getdnsservers"), service}, &output,
                              nullptr)
        != 0)
        return {};
    QStringList servers;
    for (const QString& line : nonEmptyLines(output)) {
        QHostAddress address;
        if (address.setAddress(line))
            servers.append(address.toString());
    }
    return servers;
}

QStringList DNSConfig::setNameServers(QString const& service, QStringList const& servers, QStringList const& current)
{
    qCDebug(kavroDNSConfig) << __func__;
    QStringList result = servers;
    if (current.isEmpty()) {
        QByteArray resolver;
        QByteArray errorOutput;
        if (ProcessExecutor::exec(QStringLiteral("cat"), {QString::fromLatin1(ResolverFile)}, &resolver, &errorOutput)
            != 0) {
            qCCritical(kavroDNSConfig).noquote() << "Can't read resolv.conf: " + QString::fromLocal8Bit(errorOutput).trimmed();
            return {};
        }
        for (const QString& line : nonEmptyLines(resolver)) {
            const QStringList parts = line.split(QLatin1Char(' '));
            QHostAddress address;
            if (parts.size() == 2 && parts[0] == QLatin1String("nameserver") && address.setAddress(parts[1]))
                result.append(address.toString());
        }
        qCDebug(kavroDNSConfig) << "DNS servers for network service are not set. DNS servers from DHCP was added";
    }
    qCDebug(kavroDNSConfig).noquote() << "Adding DNS servers: " + result.join(QLatin1Char(','));

    QStringList arguments{QStringLiteral("-setdnsservers"), service};
    if (result.isEmpty())
        arguments.append(QStringLiteral("Empty"));
    else
        arguments.append(result);
    QByteArray errorOutput;
    if (ProcessExecutor::exec(QStringLiteral("networksetup"), arguments, nullptr, &errorOutput) != 0) {
        qCCritical(kavroDNSConfig).noquote()
            << "Can't set DNS servers using networksetup command: " + QString::fromLocal8Bit(errorOutput).trimmed();
        return {};
    }
    return result;
}

bool DNSConfig::updateNameServer(QString const& dns)
{
    qCDebug(kavroDNSConfig) << __func__;
    if (!isPlainIPv4(dns)) {
        qCWarning(kavroDNSConfig).noquote() << "Not an IPv4 address of a DNS server: " + dns;
        return false;
    }
    const QString service = getActiveConnectionName();
    qCDebug(kavroDNSConfig).noquote() << "Active network connection name: " + service;
    const QStringList current = getCurrentNameServers(service);
    qCDebug(kavroDNSConfig) << "Current DNS Servers: " << current;
    if (current.contains(dns))
        return true;

    const QStringList wanted = QStringList{dns} + current;
    qCDebug(kavroDNSConfig) << "Set DNS Servers: " << wanted;

    QSettings settings = serviceSettings();
    settings.beginGroup(SettingsGroup);
    // Recorded before the change, so that an interruption leaves a usable record.
    settings.setValue(AddedDnsServerKey, dns);
    settings.setValue(UsedConnectionKey, service);
    settings.sync();

    const QStringList set = setNameServers(service, wanted, current);
    QStringList added;
    for (const QString& server : set) {
        if (!current.contains(server))
            added.append(server);
    }
    settings.setValue(AddedDnsServerKey, added.join(QLatin1Char(',')));
    settings.sync();

    if (!set.contains(dns))
        return false;
    qCInfo(kavroDNSConfig).noquote() << "DNS server has been added: " + dns;
    return true;
}

void DNSConfig::removeChanges()
{
    qCDebug(kavroDNSConfig) << __func__;
    QSettings settings = serviceSettings();
    settings.beginGroup(SettingsGroup);
    const QString service = settings.value(UsedConnectionKey).toString();
    const QStringList recorded = settings.value(AddedDnsServerKey).toString().split(QLatin1Char(','));
    if (service.isEmpty()) {
        qCInfo(kavroDNSConfig) << "There were no changes, there is no need to restore the previous DNS.";
        return;
    }

    const QStringList current = getCurrentNameServers(service);
    QStringList restored = current;
    bool anyPresent = false;
    for (const QString& server : recorded) {
        if (restored.removeAll(server) > 0)
            anyPresent = true;
    }
    if (anyPresent) {
        const QStringList set = setNameServers(service, restored, current);
        if (set.join(QLatin1Char(',')) != restored.join(QLatin1Char(',')))
            qCWarning(kavroDNSConfig) << "Unable to restore DNS servers";
    }
    settings.setValue(AddedDnsServerKey, QString());
    settings.setValue(UsedConnectionKey, QString());
    settings.sync();
}

bool DNSConfig::updateDnsSuffix(QString const& dnsSuffix)
{
    qCDebug(kavroDNSConfig) << __func__;
    return true;
}

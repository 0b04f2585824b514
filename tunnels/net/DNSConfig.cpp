/*
 * Puts a DNS server in front of those of the active network service and takes it back later, even
 * after a crash. The constructor first undoes any change still recorded, then applies its own; the
 * destructor undoes that one. The state that survives between runs is the record of the service
 * and the servers added to it, written before the system is touched and cleared only when nothing
 * is left to undo. Reading and setting go through the networksetup and ifconfig tools.
 */
#include "DNSConfig.h"

#include "AgentBuild.h"
#include "ChangeRecord.h"
#include "DNSRestoreNotifier.h"
#include "LogRedaction.h"
#include "NetworkServices.h"
#include "NetworkTexts.h"
#include "ProcessExecutor.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSettings>

#include <optional>
#include <stdexcept>

Q_LOGGING_CATEGORY(kavroDNSConfig, "kavroDNSConfig", QtDebugMsg)

namespace {

// Becomes dns-change.json in the state folder.
constexpr char DnsChangeRecord[] = "dns-change";
// Earlier versions kept the record in the service's settings; one left there is still taken back.
constexpr char LegacySettingsGroup[] = "NetworkManager";
constexpr char UsedConnectionKey[] = "usedConnection";
constexpr char AddedDnsServerKey[] = "addedDnsServer";
constexpr char ResolverFile[] = "/etc/resolv.conf";

using PendingChange = networktexts::DnsChange;

QSettings serviceSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral(KAVRO_SETTINGS_ORGANIZATION), QStringLiteral(KAVRO_SETTINGS_APPLICATION));
}

// The record file wins, and the old settings are read only when it yields no change. With neither
// present the service name is empty, which removeChanges takes as nothing to undo.
PendingChange readPendingChange()
{
    if (const std::optional<PendingChange> change = networktexts::dnsChangeFromRecord(ChangeRecord(DnsChangeRecord).read()))
        return *change;
    QSettings settings = serviceSettings();
    settings.beginGroup(LegacySettingsGroup);
    // The old format joined the servers with commas, so "A,B" gives two entries. Skipping empty
    // parts turns an empty value into an empty list rather than a list holding one empty name.
    return {settings.value(UsedConnectionKey).toString(),
            settings.value(AddedDnsServerKey).toString().split(QLatin1Char(','), Qt::SkipEmptyParts)};
}

// Throws with the reason when the record did not reach the disk: a change that cannot be
// recorded could outlive the service.
void recordPendingChange(PendingChange const& change)
{
    QString error;
    if (ChangeRecord(DnsChangeRecord).write(networktexts::dnsChangeRecord(change), &error))
        return;
    qCCritical(kavroDNSConfig).noquote() << "Unable to record the DNS change: " + error;
    throw std::runtime_error("Can't record the DNS change");
}

// Both places must be emptied: once the file is gone, readPendingChange falls back to the settings
// and would bring an old change back. A failure is only logged, so the caller carries on.
void clearPendingChange()
{
    QString error;
    if (!ChangeRecord(DnsChangeRecord).clear(&error))
        qCWarning(kavroDNSConfig).noquote() << "Unable to clear the record of the DNS change: " + error;
    QSettings settings = serviceSettings();
    if (settings.childGroups().contains(QLatin1String(LegacySettingsGroup)))
        settings.remove(QLatin1String(LegacySettingsGroup));
}

// The resolver's servers, read from the file itself; nothing when it cannot be read.
std::optional<QStringList> resolverServers()
{
    QFile file(QString::fromLatin1(ResolverFile));
    // An unreadable file gives no value, which is different from a file that names no servers.
    // applyNameServers stops on the first and goes on with the second.
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(kavroDNSConfig).noquote() << "Can't read resolv.conf: " + file.errorString();
        return std::nullopt;
    }
    return networktexts::resolverNameServers(file.readAll());
}

// The UTM's server text reaches a command line: only a plain IPv4 address in its usual form passes.
bool isPlainIPv4(QString const& text)
{
    QHostAddress address;
    // Comparing the printed form with the input refuses text that parses but is written in another
    // way, so what passes is exactly what the tool will be given.
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol
        && address.toString() == text;
}

} // namespace

// Throws when a requested change can't be made. No destructor runs for an object whose constructor
// threw, so whatever was recorded by then waits for a later removeChanges. Empty arguments skip
// their step, and with an empty dns a failed restore is tolerated because nothing would overwrite
// the record.
DNSConfig::DNSConfig(QString const& dns, QString const& dnsSuffix)
{
    qCDebug(kavroDNSConfig) << __func__;
    // A change of its own would overwrite the record of the one still in place, which would then
    // never be taken back.
    if (!removeChanges() && !dns.isEmpty())
        throw std::runtime_error("Can't restore nameservers configuration");
    if (!dns.isEmpty() && !updateNameServer(dns))
        throw std::runtime_error("Can't update nameservers configuration");
    if (!dnsSuffix.isEmpty() && !updateDnsSuffix(dnsSuffix))
        throw std::runtime_error("Can't update dns suffix configuration");
}

DNSConfig::~DNSConfig()
{
    qCDebug(kavroDNSConfig) << __func__;
    // A destructor shouldn't throw, so a failed restore is announced through the notifier's
    // signal, which outlives this object. The record remains for the next attempt.
    if (!removeChanges())
        emit DNSRestoreNotifier::instance().restoreFailed();
}

// Returns the first service in list order that is enabled, has a device and is reported active by
// ifconfig. The result is the service name, which networksetup expects, not the device name that
// ifconfig takes. It is empty when none qualifies.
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
        if (!networktexts::reportsActiveStatus(output))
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
    // Turns a failed read into an empty list. removeChanges needs to tell the two apart and calls
    // readNameServers itself.
    return readNameServers(service).value_or(QStringList());
}

std::optional<QStringList> DNSConfig::readNameServers(QString const& service, bool* unknownService)
{
    QByteArray output;
    QByteArray errorOutput;
    if (ProcessExecutor::exec(QStringLiteral("networksetup"), {QStringLiteral("-getdnsservers"), service}, &output,
                              &errorOutput)
        != 0) {
        // Written only when the command fails, so the caller must set it to false beforehand. It
        // separates a service that no longer exists from a failure that may pass.
        if (unknownService)
            *unknownService = errorOutput.contains(" is not a recognized network service.");
        return std::nullopt;
    }
    return networktexts::listedNameServers(output);
}

QStringList DNSConfig::setNameServers(QString const& service, QStringList const& servers, QStringList const& current)
{
    qCDebug(kavroDNSConfig) << __func__;
    return applyNameServers(service, servers, current).value_or(QStringList());
}

// Replaces the whole manual list of the service and returns the list that was set, or no value on
// failure. The current list isn't merged in; it only decides whether the resolver's servers are
// added.
std::optional<QStringList> DNSConfig::applyNameServers(QString const& service, QStringList const& servers,
                                                       QStringList const& current)
{
    QStringList result = servers;
    // A manual list takes the place of the servers from DHCP, so those are copied in to keep them
    // in use. With servers [A], no manual ones and a resolver naming C, the list becomes [A, C].
    if (current.isEmpty()) {
        const std::optional<QStringList> resolver = resolverServers();
        if (!resolver)
            return std::nullopt;
        result.append(*resolver);
        qCDebug(kavroDNSConfig) << "DNS servers for network service are not set. DNS servers from DHCP was added";
    }
    qCDebug(kavroDNSConfig).noquote() << "Adding DNS servers: " + result.join(QLatin1Char(','));

    QStringList arguments{QStringLiteral("-setdnsservers"), service};
    // The tool clears the manual list when given the word "Empty", which lets the servers from
    // DHCP apply again.
    if (result.isEmpty())
        arguments.append(QStringLiteral("Empty"));
    else
        arguments.append(result);
    QByteArray errorOutput;
    if (ProcessExecutor::exec(QStringLiteral("networksetup"), arguments, nullptr, &errorOutput) != 0) {
        qCCritical(kavroDNSConfig).noquote()
            << "Can't set DNS servers using networksetup command: " + QString::fromLocal8Bit(errorOutput).trimmed();
        return std::nullopt;
    }
    return result;
}

// Records the change twice: first everything it might add, then what it really added. An
// interruption at any point between them leaves a record that covers the change. Returns false
// when the address is refused or the server didn't get set, and throws when the record can't be
// written.
bool DNSConfig::updateNameServer(QString const& dns)
{
    qCDebug(kavroDNSConfig) << __func__;
    if (!isPlainIPv4(dns)) {
        qCWarning(kavroDNSConfig).noquote() << "Not an IPv4 address of a DNS server: " + escapedPeerText(dns);
        return false;
    }
    const QString service = getActiveConnectionName();
    qCDebug(kavroDNSConfig).noquote() << "Active network connection name: " + service;
    const QStringList current = getCurrentNameServers(service);
    qCDebug(kavroDNSConfig) << "Current DNS Servers: " << current;
    // A server that was there before isn't recorded, so removeChanges will not take away an entry
    // this code didn't add.
    if (current.contains(dns))
        return true;

    // The new server goes first so that it is asked before the others.
    const QStringList wanted = QStringList{dns} + current;
    qCDebug(kavroDNSConfig) << "Set DNS Servers: " << wanted;

    // Recorded before the change, so that an interruption leaves a usable record: with no manual
    // servers the resolver's own are added too, and the record names them already.
    QStringList intended{dns};
    if (current.isEmpty())
        intended.append(resolverServers().value_or(QStringList()));
    recordPendingChange({service, intended});

    const QStringList set = setNameServers(service, wanted, current);
    QStringList added;
    // Only servers missing from the earlier list count as added. With A requested and [B] present,
    // [A, B] is set and [A] recorded; with no manual servers and C from the resolver, both A and C
    // are recorded.
    for (const QString& server : set) {
        if (!current.contains(server))
            added.append(server);
    }
    try {
        recordPendingChange({service, added});
    } catch (const std::runtime_error&) {
        removeChanges(); // by the first record, which names every server the change can add
        throw;
    }

    if (!set.contains(dns))
        return false;
    qCInfo(kavroDNSConfig).noquote() << "DNS server has been added: " + dns;
    return true;
}

// Takes the recorded servers out of the list as it is now instead of putting back an old copy, so
// servers added by others in the meantime stay. Returns true when nothing remains to undo, and
// false with the record kept when the list can't be read or set.
bool DNSConfig::removeChanges()
{
    qCDebug(kavroDNSConfig) << __func__;
    const PendingChange pending = readPendingChange();
    const QString service = pending.service;
    const QStringList& recorded = pending.addedServers;
    if (service.isEmpty()) {
        qCInfo(kavroDNSConfig) << "There were no changes, there is no need to restore the previous DNS.";
        return true;
    }

    // A list that cannot be read may still hold the servers: the record stays for another try.
    // A service the tool no longer knows has no manual servers left to take back; keeping its
    // record would refuse every later change.
    bool unknownService = false;
    const std::optional<QStringList> current = readNameServers(service, &unknownService);
    if (!current && unknownService) {
        qCInfo(kavroDNSConfig).noquote() << "The changed network service is gone: " + service;
        clearPendingChange();
        return true;
    }
    QStringList restored = current.value_or(QStringList());
    bool anyPresent = false;
    // With [A, B] set and [A] recorded, [B] remains. If none of the recorded servers is present
    // any more, the tool isn't called and the record is simply cleared.
    for (const QString& server : recorded) {
        if (restored.removeAll(server) > 0)
            anyPresent = true;
    }
    // A failed call returns no value, which never equals a list and so counts as a failure. When
    // anyPresent is true the current list isn't empty, so applyNameServers adds no resolver
    // servers and success returns exactly the restored list, even an empty one.
    if (!current || (anyPresent && applyNameServers(service, restored, *current) != restored)) {
        qCWarning(kavroDNSConfig) << "Unable to restore DNS servers";
        qCWarning(kavroDNSConfig) << "The DNS change stays recorded and is taken back at the next attempt";
        return false;
    }
    clearPendingChange();
    return true;
}

bool DNSConfig::updateDnsSuffix(QString const& dnsSuffix)
{
    qCDebug(kavroDNSConfig) << __func__;
    return true;
}

/*
 * Turns a configured server into the list of hosts to try, and holds the ordering and name checks
 * that SrvResolver applies to SRV answers. An address skips DNS; a name goes through SrvResolver,
 * which uses the sorting helpers here and returns its targets already in order. A failed lookup,
 * an empty answer included, is logged and falls back to the configured name.
 */
#include "DnsSrv.h"

#include "SrvResolver.h"

#include <QLoggingCategory>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <random>

Q_LOGGING_CATEGORY(SrvResolverHelper, "SrvResolver_Helper", QtDebugMsg)

namespace {

const QString serviceLabel = QStringLiteral("_kavro-client._tcp.");
constexpr unsigned long long lookupTimeoutMs = 5000;
constexpr size_t maxHostNameLength = 253;
constexpr size_t maxLabelLength = 63;

bool isValidLabel(const std::string& label)
{
    if (label.empty() || label.size() > maxLabelLength || label.front() == '-' || label.back() == '-')
        return false;
    // Plain ASCII ranges keep the test independent of the locale, unlike isalnum. An underscore
    // fails.
    return std::all_of(label.begin(), label.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

} // namespace

namespace DnsSrv {

QList<QString> getHostsListFromDnsSrvHost(const QString& server)
{
    qCDebug(SrvResolverHelper) << "getHostsListFromDnsSrvHost";
    if (isValidIp(server))
        return {server};

    const QString queryName = serviceLabel + server;
    try {
        SrvResolver resolver;
        const std::vector<std::string> targets = resolver.getHosts(queryName.toUtf8().toStdString(), lookupTimeoutMs);
        if (targets.size() > size_t(MaxSrvHosts))
            qCWarning(SrvResolverHelper).nospace() << "The SRV answer names " << targets.size()
                                                   << " hosts; only the first " << MaxSrvHosts << " are used";
        QList<QString> hosts;
        for (const std::string& target : targets) {
            // The targets arrive sorted, so the cap cuts off the end of the preferred order: of 10
            // targets the first 8 stay.
            if (hosts.size() == MaxSrvHosts)
                break;
            hosts.append(QString::fromUtf8(target.data(), static_cast<qsizetype>(target.size())));
        }
        return hosts;
    } catch (const std::exception& error) {
        qCWarning(SrvResolverHelper) << error.what();
    }
    return {server};
}

bool isValidIp(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // Sized for IPv6, the larger case: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, utf8.constData(), address) == 1 || inet_pton(AF_INET6, utf8.constData(), address) == 1;
}

void sortSrvRecordsByPriority(std::vector<SrvRecord>& records)
{
    std::sort(records.begin(), records.end(),
              [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
}

void sortSrvRecordsByWeight(std::vector<SrvRecord>& records)
{
    // The map's ascending keys put the groups in order, so this works whether or not the input is
    // already sorted by priority.
    std::map<uint16_t, std::vector<SrvRecord>> groups;
    for (SrvRecord& record : records)
        groups[record.priority].push_back(std::move(record));

    std::vector<SrvRecord> ordered;
    ordered.reserve(records.size());
    for (auto& [priority, group] : groups) {
        sortSrvRecordsWeightedRandomized(group);
        std::move(group.begin(), group.end(), std::back_inserter(ordered));
    }
    records = std::move(ordered);
}

void sortSrvRecordsWeightedRandomized(std::vector<SrvRecord>& group)
{
    if (group.size() < 2)
        return;

    std::random_device device("/dev/urandom");
    std::mt19937 generator(device());
    // Any order, except that records of weight 0 stand first and so keep a small chance.
    std::shuffle(group.begin(), group.end(), generator);
    std::stable_partition(group.begin(), group.end(), [](const SrvRecord& r) { return r.weight == 0; });

    std::vector<SrvRecord> ordered;
    ordered.reserve(group.size());
    while (!group.empty()) {
        // Summed anew in each round, because the record chosen last has left the group.
        uint64_t sum = 0;
        for (const SrvRecord& record : group)
            sum += record.weight;
        // Both bounds are included. With weights 0, 10 and 30 the sum is 40: a draw of 0 takes the
        // first record, 1 to 10 the second and 11 to 40 the third.
        const uint64_t draw = std::uniform_int_distribution<uint64_t>(0, sum)(generator);
        uint64_t running = 0;
        auto chosen = group.begin();
        // Stops before the end of the group, since the running total finally equals the sum and
        // the draw cannot exceed it. The dereference after the loop relies on this.
        for (; chosen != group.end(); ++chosen) {
            running += chosen->weight;
            if (running >= draw)
                break;
        }
        ordered.push_back(std::move(*chosen));
        group.erase(chosen);
    }
    group = std::move(ordered);
}

std::vector<std::string> getHostsFromSrvRecords(const std::vector<SrvRecord>& records)
{
    std::vector<std::string> hosts;
    hosts.reserve(records.size());
    for (const SrvRecord& record : records)
        hosts.push_back(record.target);
    return hosts;
}

bool isValidHostName(const std::string& name)
{
    if (name.empty() || name.size() > maxHostNameLength)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        // An empty label fails, so a trailing dot or two dots in a row reject the whole name.
        if (!isValidLabel(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

} // namespace DnsSrv

#pragma once

#include "SrvRecord.h"

#include <QList>
#include <QString>

#include <string>
#include <vector>

namespace DnsSrv {

// The most hosts one SRV answer gives: every host costs an authorization up to five tries of
// several seconds each, so a long answer of silent targets would keep one attempt going for hours.
inline constexpr qsizetype MaxSrvHosts = 8;

// The UTM hosts to try for a configured server, in order. An address is used as it is; a name
// is looked up as "_kavro-client._tcp.<name>" and its first MaxSrvHosts targets in the answer's
// order are used; any failure gives the name alone. Never throws.
QList<QString> getHostsListFromDnsSrvHost(const QString& server);
// IPv4 or, failing that, IPv6 address text.
bool isValidIp(const QString& text);

void sortSrvRecordsByPriority(std::vector<SrvRecord>& records);
// Orders each priority group by weighted random choice, groups in ascending priority.
void sortSrvRecordsByWeight(std::vector<SrvRecord>& records);
// Weighted random order of one priority group (RFC 2782).
void sortSrvRecordsWeightedRandomized(std::vector<SrvRecord>& group);
std::vector<std::string> getHostsFromSrvRecords(const std::vector<SrvRecord>& records);
// A target fit to connect to: letters, digits and hyphens in labels of 1 to 63 characters.
bool isValidHostName(const std::string& name);

} // namespace DnsSrv

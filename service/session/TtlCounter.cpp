/*
 * Rotates through a list of hosts, with the front of the deque as the current one. The constructor
 * refuses an empty list, which is why the other methods read the front without a test.
 */
#include "TtlCounter.h"

TtlCounter::TtlCounter(QList<QString> const& hostList)
{
    if (hostList.isEmpty())
        throw TtlCounterErrors::EmptyHostList;
    for (const QString& host : hostList)
        hosts.emplace_back(host, TriesPerHost);
}

QString TtlCounter::getUrl()
{
    // A lone host keeps its count here; only decreaseTtl() lowers it.
    if (!moreThanOneHost())
        return hosts.front().first;
    if (hosts.front().second > 0) {
        --hosts.front().second;
        return hosts.front().first;
    }
    moveFrontToBack();
    return hosts.front().first;
}

QString TtlCounter::getUrlWithoutDecrement() const
{
    return hosts.front().first;
}

void TtlCounter::decreaseTtl()
{
    // The counter is unsigned, so going below 0 would wrap to 255.
    if (hosts.front().second == 0)
        throw TtlCounterErrors::TtlExhausted;
    --hosts.front().second;
}

void TtlCounter::moveFrontToBack()
{
    auto front = hosts.front();
    hosts.pop_front();
    front.second = TriesPerHost;
    hosts.push_back(front);
    ++moves;
}

bool TtlCounter::moreThanOneHost() const
{
    return hosts.size() > 1;
}

std::size_t TtlCounter::hostCount() const
{
    return hosts.size();
}

std::size_t TtlCounter::frontMoves() const
{
    return moves;
}

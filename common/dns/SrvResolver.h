#pragma once

#include "SrvRecord.h"
#include "SrvResolverException.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::resolv {
class DnsRecordQuery;
}

// Looks up the SRV records of one name and orders their targets. One lookup at a time; a lookup
// with a time-out runs a deadline thread that cancels the query when the time is up.
class SrvResolver {
public:
    SrvResolver();
    ~SrvResolver();

    SrvResolver(const SrvResolver&) = delete;
    SrvResolver& operator=(const SrvResolver&) = delete;

    // Ordered targets of the SRV records of `name`; a time-out of 0 means no deadline.
    // Throws SrvResolverException.
    std::vector<std::string> getHosts(const std::string& name, unsigned long long timeoutMs);
    // Ends a running lookup (it then fails with a time-out), releases the query and joins the
    // deadline thread.
    void stop();
    // Releases an idle query reference; tells whether one was held.
    bool stopQuery();

private:
    struct QueryState;

    std::vector<SrvRecord> collectRecords(const std::string& name);
    // False when the deadline or stop() cancelled the wait.
    bool waitForAnswer(QueryState& state);
    void startDeadline(unsigned long long timeoutMs);
    void runDeadline(unsigned long long timeoutMs);
    void finishLookup();
    void joinDeadline();
    static void queryRecordCallback(int32_t errorCode, uint16_t rrType, uint16_t rrClass, uint16_t rdLength,
                                    const unsigned char* rdata, uint32_t ttl, void* context);

    std::unique_ptr<platform::resolv::DnsRecordQuery> queryRef;
    std::mutex requestLock;
    std::mutex referenceLock;
    std::thread deadlineThread;

    // Guarded by referenceLock.
    std::condition_variable lookupEnded;
    bool lookupActive = false;
    bool cancelled = false;
};

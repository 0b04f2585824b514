/*
 * Runs one SRV query at a time and returns its targets in the order to try them. getHosts starts
 * the query and polls its socket on the calling thread, while queryRecordCallback gathers records
 * in a QueryState; the records are sorted once the query is released. The deadline thread and
 * stop() end the wait only by setting a flag that the polling loop checks. requestLock covers a
 * whole lookup, referenceLock guards the query reference and the flags; where both are held,
 * requestLock is taken first.
 */
#include "SrvResolver.h"

#include "DnsRecordQuery.h"
#include "DnsSrv.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

constexpr uint16_t srvRecordType = 33;
constexpr uint16_t internetClass = 1;
constexpr int srvFixedFields = 6;     // priority, weight, port
constexpr int maxExpandedName = 1025; // including the terminating zero
// Each wait for the answer is this short so that a cancellation takes effect quickly.
constexpr int answerPollStepMs = 20;
// Keeps the deadline representable on the clock.
constexpr unsigned long long maxTimeoutMs = 365ULL * 24 * 3600 * 1000;

uint16_t readBigEndian16(const unsigned char* bytes)
{
    // The bytes 0x01 0x02 give 258.
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

} // namespace

// Lives on the stack of collectRecords and reaches the callback as its context pointer, so the
// query must not outlast it.
struct SrvResolver::QueryState {
    std::vector<SrvRecord> records;
    std::optional<SrvResolverException> error;
    bool stopCollecting = false;

    void recordError(int32_t kind, const char* text, int32_t code = 0)
    {
        // The first error wins; later ones are dropped.
        if (!error)
            error.emplace(kind, text, code);
    }
};

SrvResolver::SrvResolver() = default;

SrvResolver::~SrvResolver()
{
    stop();
}

std::vector<std::string> SrvResolver::getHosts(const std::string& name, unsigned long long timeoutMs)
{
    if (name.empty())
        throw SrvResolverException(SrvResolverException::EmptyServiceName, "An empty service name is prohibited");

    // A second caller waits here until the running lookup is over.
    std::lock_guard request(requestLock);
    {
        std::lock_guard reference(referenceLock);
        if (queryRef)
            throw SrvResolverException(SrvResolverException::RequestFailed,
                                       "Unable to start new SRV DNS request. Previous request is not finished");
        lookupActive = true;
        // Clears a cancellation left by an earlier lookup, which would otherwise end this one at
        // its first check.
        cancelled = false;
    }

    std::vector<SrvRecord> records;
    try {
        if (timeoutMs != 0)
            startDeadline(timeoutMs);
        records = collectRecords(name);
    } catch (...) {
        // Has to come before joinDeadline: clearing lookupActive wakes the deadline thread, which
        // would otherwise sleep until its time is up and hold up the join.
        finishLookup();
        joinDeadline();
        throw;
    }
    finishLookup();
    joinDeadline();

    if (records.empty())
        throw SrvResolverException(SrvResolverException::EmptySrvList, "Empty SRV list obtained for service " + name);
    DnsSrv::sortSrvRecordsByPriority(records);
    DnsSrv::sortSrvRecordsByWeight(records);
    return DnsSrv::getHostsFromSrvRecords(records);
}

void SrvResolver::stop()
{
    {
        // The flag is set before requestLock is taken, because a running lookup holds that lock
        // until it ends; the other way round, this call would wait for the lookup instead of
        // cancelling it.
        std::lock_guard reference(referenceLock);
        if (lookupActive)
            cancelled = true;
    }
    std::lock_guard request(requestLock);
    stopQuery();
    joinDeadline();
}

bool SrvResolver::stopQuery()
{
    std::lock_guard reference(referenceLock);
    // The lookup thread itself releases a reference that it is still using.
    if (!queryRef || lookupActive)
        return false;
    queryRef.reset();
    return true;
}

std::vector<SrvRecord> SrvResolver::collectRecords(const std::string& name)
{
    QueryState state;
    int32_t startError = 0;
    {
        std::lock_guard reference(referenceLock);
        startError = platform::resolv::DnsRecordQuery::start(queryRef, name, srvRecordType, internetClass,
                                                             &SrvResolver::queryRecordCallback, &state);
    }
    if (startError != 0)
        throw SrvResolverException(SrvResolverException::RequestFailed,
                                   "Unable to call DNSServiceQueryRecord. Error " + std::to_string(startError),
                                   startError);

    // An answer that came in just as the deadline passed still counts.
    const bool answered = waitForAnswer(state);
    {
        std::lock_guard reference(referenceLock);
        queryRef.reset();
    }
    // Checked before the records are used, so one malformed SRV record fails the whole lookup even
    // if others were good.
    if (state.error)
        throw *state.error;
    if (!answered)
        throw SrvResolverException(SrvResolverException::RequestFailed, "Timeout in DNS request");
    // The move is explicit because a member of a local object is not moved implicitly on return.
    return std::move(state.records);
}

bool SrvResolver::waitForAnswer(QueryState& state)
{
    // The reference is used outside the lock: only this thread releases it, after this loop.
    const int fd = queryRef->socketFd();
    for (;;) {
        {
            std::lock_guard reference(referenceLock);
            if (cancelled)
                return false;
        }
        pollfd waiting{fd, POLLIN, 0};
        // A step that times out or is interrupted by a signal just leads back to the cancellation
        // check.
        const int ready = ::poll(&waiting, 1, answerPollStepMs);
        if (ready < 0 && errno != EINTR) {
            state.recordError(SrvResolverException::RequestFailed, "Error in queryRecordCallback",
                              platform::resolv::SocketFailure);
            return true;
        }
        if (ready > 0 && queryRef->processResult() == platform::resolv::DnsRecordQuery::Progress::Answered)
            return true;
    }
}

void SrvResolver::startDeadline(unsigned long long timeoutMs)
{
    // Assigning to a thread object that is still joinable would terminate the program.
    joinDeadline();
    deadlineThread = std::thread(&SrvResolver::runDeadline, this, std::min(timeoutMs, maxTimeoutMs));
}

void SrvResolver::runDeadline(unsigned long long timeoutMs)
{
    // A monotonic clock: a change of the wall clock neither ends a lookup early nor stretches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock reference(referenceLock);
    // False means that time ran out with the lookup still active. The wait gives up the lock while
    // sleeping and holds it again when the flag is written.
    if (!lookupEnded.wait_until(reference, deadline, [this] { return !lookupActive; }))
        cancelled = true;
}

void SrvResolver::finishLookup()
{
    {
        std::lock_guard reference(referenceLock);
        queryRef.reset();
        lookupActive = false;
    }
    lookupEnded.notify_all();
}

void SrvResolver::joinDeadline()
{
    if (deadlineThread.joinable())
        deadlineThread.join();
}

void SrvResolver::queryRecordCallback(int32_t errorCode, uint16_t rrType, uint16_t rrClass, uint16_t rdLength,
                                      const unsigned char* rdata, uint32_t, void* context)
{
    if (!context)
        return;
    auto* state = static_cast<QueryState*>(context);
    if (state->stopCollecting)
        return;
    if (errorCode != 0) {
        state->recordError(SrvResolverException::RequestFailed, "Error in queryRecordCallback", errorCode);
        // Only an error reported by the query ends the collecting; after a malformed record, later
        // ones are still examined.
        state->stopCollecting = true;
        return;
    }
    // Other record types, such as a CNAME, are passed over without an error.
    if (rrType != srvRecordType || rrClass != internetClass)
        return;
    if (!rdata) {
        state->recordError(SrvResolverException::RequestFailed, "Invalid data: rdata is NULL in queryRecordCallback");
        return;
    }

    char target[maxExpandedName];
    // The name follows the 6 fixed bytes, so at least 7 are needed.
    if (rdLength <= srvFixedFields
        || platform::resolv::expandDomainName(rdata, rdata + rdLength, rdata + srvFixedFields, target,
                                              sizeof(target)) < 0) {
        state->recordError(SrvResolverException::ExpandFailed, "Unable to expand domain name");
        return;
    }
    // The answer decides where credentials are sent: only plain host names are kept.
    if (!DnsSrv::isValidHostName(target))
        return;
    // Priority is in bytes 0 and 1, weight in bytes 2 and 3; the port in bytes 4 and 5 is skipped.
    state->records.push_back(SrvRecord{readBigEndian16(rdata), readBigEndian16(rdata + 2), target});
}

#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::resolv {

// Codes handed to the record callback and returned by start(). Positive values are the DNS
// response code of a refusing server (2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED, ...).
enum QueryError : int32_t {
    NoError = 0,
    BadName = -1,        // the name cannot be put into a query
    NoNameServer = -2,   // resolv.conf names no usable server
    SocketFailure = -3,  // the query could not be sent or the answer read
};

// Called once per answer record, or once with an error code and no record. For SRV records the
// record data holds the target uncompressed, so it can be expanded from the record data alone.
using RecordCallback = void (*)(int32_t errorCode, uint16_t rrType, uint16_t rrClass,
                                uint16_t rdLength, const unsigned char* rdata, uint32_t ttl,
                                void* context);

// One DNS query for one name, type and class, sent over UDP to every name server of
// /etc/resolv.conf. The caller waits on socketFd() and calls processResult() when it is readable;
// the first usable answer runs the callback. Not thread-safe: one thread drives a query.
class DnsRecordQuery {
public:
    enum class Progress {
        Pending,  // the datagram was not the answer (or nothing was there): keep waiting
        Answered, // the callback has run; the query is finished
    };

    // Returns NoError and the running query in `query`, or an error code.
    static int32_t start(std::unique_ptr<DnsRecordQuery>& query, const std::string& fullName,
                         uint16_t rrType, uint16_t rrClass, RecordCallback callback, void* context);
    ~DnsRecordQuery();

    DnsRecordQuery(const DnsRecordQuery&) = delete;
    DnsRecordQuery& operator=(const DnsRecordQuery&) = delete;

    int socketFd() const { return socket; }
    Progress processResult();

private:
    DnsRecordQuery() = default;

    bool sendToServers(const unsigned char* message, int length);
    int serverIndex(const sockaddr_in6& from) const;
    // True when every server has now failed.
    bool markFailed(int server, int32_t code);
    Progress handleAnswer(int server, const unsigned char* message, int length);
    void deliverRecords(const unsigned char* message, int length);
    Progress finishWithError(int32_t code);

    int socket = -1;
    int family = AF_INET6;
    uint16_t queryId = 0;
    std::string name;
    uint16_t type = 0;
    uint16_t recordClass = 0;
    RecordCallback callback = nullptr;
    void* context = nullptr;
    std::vector<sockaddr_in6> servers; // IPv4 servers as v4-mapped addresses
    std::vector<bool> failed;
    int32_t lastFailure = NoError;
};

// Runs the callback once for every answer record of the reply [message, message + length), in
// order, with SRV targets rebuilt uncompressed; a reply that does not parse runs it for none.
void deliverAnswerRecords(const unsigned char* message, int length, RecordCallback callback, void* context);

// dn_expand: the name at `src` inside the message [message, end) as dotted text without the
// trailing dot. Returns the compressed length read, or -1.
int expandDomainName(const unsigned char* message, const unsigned char* end,
                     const unsigned char* src, char* out, int outSize);

} // namespace platform::resolv

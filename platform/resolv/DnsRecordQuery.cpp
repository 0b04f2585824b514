/*
 * Sends one DNS question over UDP to the configured name servers at once and passes the records of
 * the first usable answer to a callback. start builds the query, opens one non-blocking socket and
 * sends; processResult then drains that socket and returns Pending until the query is decided.
 * handleAnswer filters the datagrams and deliverAnswerRecords walks the records. Server addresses
 * are kept in IPv6 form, with `servers` and `failed` as parallel lists indexed by serverIndex.
 * After Answered the caller should stop, since nothing records the end and a further call could
 * reach the callback again.
 */
#include "DnsRecordQuery.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <cstring>

namespace platform::resolv {

namespace {

// No UDP payload is longer, so an answer is never cut by the buffer.
constexpr size_t maxUdpAnswer = 65536;
constexpr int srvFixedFields = 6; // priority, weight, port

// Bytes 0 to 9 stay zero, 10 and 11 become 0xff and the IPv4 address fills 12 to 15. One form for
// both families lets sameEndpoint compare servers and senders.
sockaddr_in6 mapped(const sockaddr_in& v4)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xff;
    v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, sizeof(v4.sin_addr));
    return v6;
}

bool sameEndpoint(const sockaddr_in6& a, const sockaddr_in6& b)
{
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
}

// The name servers of resolv.conf, read afresh for every query.
std::vector<sockaddr_in6> readNameServers()
{
    std::vector<sockaddr_in6> result;
    struct __res_state state {};
    if (res_ninit(&state) != 0)
        return result;
    for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
        // IPv4 servers sit in nsaddr_list, IPv6 ones in the extension. Both are copied before
        // res_nclose frees what the state owns.
        if (state.nsaddr_list[i].sin_family == AF_INET)
            result.push_back(mapped(state.nsaddr_list[i]));
        else if (state._u._ext.nsaddrs[i] && state._u._ext.nsaddrs[i]->sin6_family == AF_INET6)
            result.push_back(*state._u._ext.nsaddrs[i]);
    }
    res_nclose(&state);
    return result;
}

bool isV4Mapped(const sockaddr_in6& address)
{
    return IN6_IS_ADDR_V4MAPPED(&address.sin6_addr);
}

sockaddr_in unmapped(const sockaddr_in6& v6)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof(v4.sin_addr));
    return v4;
}

// A dual-stack socket reaches servers of both families; without IPv6 in the kernel an IPv4
// socket serves the IPv4 servers. Sets `family` to the socket's family.
int openSocket(int& family)
{
    const int on = 1;
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // A system may make IPv6 sockets IPv6-only by default, which would shut out the v4-mapped
        // servers.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
        family = AF_INET6;
    } else {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        family = AF_INET;
    }
    // Port-unreachable answers arrive on the error queue, so a missing server fails at once.
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    return fd;
}

// Any socket address of either family as an IPv6 (v4-mapped) address.
sockaddr_in6 asV6(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return mapped(reinterpret_cast<const sockaddr_in&>(address));
    if (address.ss_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6&>(address);
    return sockaddr_in6{};
}

// DNS names compare without regard to ASCII case or a final dot.
bool sameName(std::string_view a, std::string_view b)
{
    if (!a.empty() && a.back() == '.')
        a.remove_suffix(1);
    if (!b.empty() && b.back() == '.')
        b.remove_suffix(1);
    // "Host.LAN." equals "host.lan". The lengths are compared first because std::equal reads as
    // many characters of b as a has.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

uint16_t readBigEndian16(const unsigned char* bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

} // namespace

int32_t DnsRecordQuery::start(std::unique_ptr<DnsRecordQuery>& query, const std::string& fullName,
                              uint16_t rrType, uint16_t rrClass, RecordCallback callback, void* context)
{
    // On every failure the caller's pointer stays empty and the callback is not called; the
    // returned code is the only report.
    query.reset();
    if (fullName.empty() || !callback)
        return BadName;

    std::unique_ptr<DnsRecordQuery> created(new DnsRecordQuery);
    created->servers = readNameServers();
    if (created->servers.empty())
        return NoNameServer;

    unsigned char message[NS_PACKETSZ];
    int length = 0;
    {
        struct __res_state state {};
        if (res_ninit(&state) != 0)
            return NoNameServer;
        length = res_nmkquery(&state, ns_o_query, fullName.c_str(), rrClass, rrType, nullptr, 0,
                              nullptr, message, sizeof(message));
        res_nclose(&state);
    }
    // res_nmkquery gives -1 when it cannot build the query, and no valid message is shorter than
    // the 12-byte header.
    if (length < NS_HFIXEDSZ)
        return BadName;

    created->queryId = readBigEndian16(message);
    created->name = fullName;
    created->type = rrType;
    created->recordClass = rrClass;
    created->callback = callback;
    created->context = context;
    created->socket = openSocket(created->family);
    if (created->socket < 0 || !created->sendToServers(message, length))
        return SocketFailure;

    query = std::move(created);
    return NoError;
}

DnsRecordQuery::~DnsRecordQuery()
{
    if (socket >= 0)
        ::close(socket);
}

bool DnsRecordQuery::sendToServers(const unsigned char* message, int length)
{
    // All servers at once: the first usable answer wins, so one dead server costs nothing.
    std::vector<sockaddr_in6> reached;
    for (const sockaddr_in6& server : servers) {
        // Stays -1 for an IPv6 server when only an IPv4 socket could be opened, so that server is
        // dropped below.
        ssize_t sent = -1;
        if (family == AF_INET6) {
            sent = ::sendto(socket, message, static_cast<size_t>(length), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&server), sizeof(server));
        } else if (isV4Mapped(server)) {
            const sockaddr_in v4 = unmapped(server);
            sent = ::sendto(socket, message, static_cast<size_t>(length), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
        }
        if (sent == length)
            reached.push_back(server);
    }
    // Servers the send did not reach are dropped: they can never answer, and left in the list they
    // would keep markFailed from seeing all failed.
    servers = std::move(reached);
    failed.assign(servers.size(), false);
    return !servers.empty();
}

int DnsRecordQuery::serverIndex(const sockaddr_in6& from) const
{
    for (size_t i = 0; i < servers.size(); ++i) {
        if (sameEndpoint(servers[i], from))
            return static_cast<int>(i);
    }
    return -1;
}

// Counts a server once, however many errors it sends, and returns true when none is left. With
// three servers the first two failures return false, and the third returns true with its code in
// lastFailure.
bool DnsRecordQuery::markFailed(int server, int32_t code)
{
    if (!failed[static_cast<size_t>(server)]) {
        failed[static_cast<size_t>(server)] = true;
        lastFailure = code;
    }
    return std::all_of(failed.begin(), failed.end(), [](bool f) { return f; });
}

DnsRecordQuery::Progress DnsRecordQuery::processResult()
{
    // A server that cannot be reached shows up on the error queue.
    for (;;) {
        unsigned char ignored[NS_HFIXEDSZ];
        char control[512];
        sockaddr_storage offender{};
        iovec io{ignored, sizeof(ignored)};
        msghdr header{};
        header.msg_name = &offender;
        header.msg_namelen = sizeof(offender);
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        if (::recvmsg(socket, &header, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        // For a queued error the name is the address the query went to, which identifies the
        // server.
        const int server = serverIndex(asV6(offender));
        if (server >= 0 && markFailed(server, SocketFailure))
            return finishWithError(lastFailure);
    }

    std::vector<unsigned char> buffer(maxUdpAnswer);
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t received = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Progress::Pending;
            return finishWithError(SocketFailure);
        }
        const int server = serverIndex(asV6(from));
        if (server < 0)
            continue;
        const Progress progress = handleAnswer(server, buffer.data(), static_cast<int>(received));
        if (progress == Progress::Answered)
            return progress;
    }
}

DnsRecordQuery::Progress DnsRecordQuery::handleAnswer(int server, const unsigned char* message, int length)
{
    ns_msg handle;
    // The length is checked first, since the id is read from the first bytes. Pending means the
    // datagram is ignored and the wait goes on, so stray or late replies do not end the query.
    if (length < NS_HFIXEDSZ || readBigEndian16(message) != queryId || ns_initparse(message, length, &handle) != 0)
        return Progress::Pending;
    if (!ns_msg_getflag(handle, ns_f_qr) || ns_msg_count(handle, ns_s_qd) != 1)
        return Progress::Pending;
    ns_rr question;
    if (ns_parserr(&handle, ns_s_qd, 0, &question) != 0 || ns_rr_type(question) != type
        || ns_rr_class(question) != recordClass || !sameName(ns_rr_name(question), name))
        return Progress::Pending;

    const int rcode = ns_msg_getflag(handle, ns_f_rcode);
    if (rcode == ns_r_noerror) {
        // With no records in the answer the callback is not called; Answered alone then marks the
        // end.
        deliverRecords(message, length);
        return Progress::Answered;
    }
    // A name that does not exist is a final answer, so the other servers are not awaited.
    if (rcode == ns_r_nxdomain)
        return finishWithError(rcode);
    // A failing server leaves the decision to the others while any of them may still answer.
    return markFailed(server, rcode) ? finishWithError(lastFailure) : Progress::Pending;
}

void DnsRecordQuery::deliverRecords(const unsigned char* message, int length)
{
    deliverAnswerRecords(message, length, callback, context);
}

void deliverAnswerRecords(const unsigned char* message, int length, RecordCallback callback, void* context)
{
    ns_msg handle;
    if (ns_initparse(message, length, &handle) != 0)
        return;
    const int answers = ns_msg_count(handle, ns_s_an);
    for (int i = 0; i < answers; ++i) {
        ns_rr record;
        // Records already handed over stand; without a readable record the ones after it cannot be
        // located.
        if (ns_parserr(&handle, ns_s_an, i, &record) != 0)
            break;
        const unsigned char* rdata = ns_rr_rdata(record);
        const uint16_t rdLength = ns_rr_rdlen(record);
        // Six bytes or fewer leave no room for a target, so such a record is passed on as it came.
        if (ns_rr_type(record) != ns_t_srv || rdLength <= srvFixedFields) {
            callback(NoError, ns_rr_type(record), ns_rr_class(record), rdLength, rdata, ns_rr_ttl(record), context);
            continue;
        }
        // The target may point into the rest of the message; rebuild it uncompressed.
        unsigned char rebuilt[srvFixedFields + NS_MAXCDNAME];
        std::memcpy(rebuilt, rdata, srvFixedFields);
        char target[NS_MAXDNAME];
        int rebuiltLength = -1;
        if (dn_expand(message, message + length, rdata + srvFixedFields, target, sizeof(target)) >= 0) {
            // Null pointer lists switch compression off. The target a.bc takes 6 bytes, which with
            // the 6 fixed ones gives a length of 12.
            const int encoded = dn_comp(target, rebuilt + srvFixedFields, NS_MAXCDNAME, nullptr, nullptr);
            if (encoded > 0)
                rebuiltLength = srvFixedFields + encoded;
        }
        // A target that cannot be expanded or encoded leaves the raw data to be passed. The
        // rebuilt bytes live on the stack, so the callback must copy what it keeps.
        if (rebuiltLength < 0)
            callback(NoError, ns_rr_type(record), ns_rr_class(record), rdLength, rdata, ns_rr_ttl(record), context);
        else
            callback(NoError, ns_rr_type(record), ns_rr_class(record), static_cast<uint16_t>(rebuiltLength),
                     rebuilt, ns_rr_ttl(record), context);
    }
}

// Makes the callback for a failed query, with no data. NoError would pass for an empty record, so
// SocketFailure replaces it.
DnsRecordQuery::Progress DnsRecordQuery::finishWithError(int32_t code)
{
    callback(code == NoError ? SocketFailure : code, type, recordClass, 0, nullptr, 0, context);
    return Progress::Answered;
}

// Returns how many bytes the name takes at src, or -1 on failure, so a caller can step past it;
// compression pointers are followed within the message.
int expandDomainName(const unsigned char* message, const unsigned char* end, const unsigned char* src,
                     char* out, int outSize)
{
    return dn_expand(message, end, src, out, outSize);
}

} // namespace platform::resolv

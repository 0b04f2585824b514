/*
 * Turns route changes into rtnetlink requests, writes them to one netlink socket and matches the
 * kernel's answers back to the changes. Work goes in windows: a window's requests are sent first,
 * then its answers are read until none is outstanding, and only then does the next window start.
 * The sequence number ties the two halves together, being the change's index plus one. Within a
 * window an error of -1 marks a change still waiting for its answer.
 */
#include "RouteTable.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Requests in flight before their answers are read: the answers of a window must fit the
// socket's receive buffer, or the kernel drops them.
constexpr std::size_t Window = 64;

struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    // Destination, gateway and interface take 8 bytes each (a 4-byte header and a 4-byte value),
    // so at most 24 of these are used.
    char attributes[64];
};

// Appends at the aligned end of the message and moves nlmsg_len past the new attribute, so calls
// simply chain: the length grows from 28 to 36, 44 and 52. The caller must stay within the room of
// `attributes`.
void addAttribute(RouteRequest& request, unsigned short type, const void* data, std::size_t size)
{
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

RouteRequest requestFor(RouteChange const& change, std::uint32_t sequence)
{
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = change.add ? RTM_NEWROUTE : RTM_DELROUTE;
    // NLM_F_ACK asks for an answer on success too, which the count of waiting answers relies on.
    // NLM_F_EXCL makes adding an existing route fail with EEXIST.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (change.add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = static_cast<unsigned char>(change.prefixLength);
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = change.add ? RTPROT_BOOT : RTPROT_UNSPEC;
    request.route.rtm_scope = !change.add ? RT_SCOPE_NOWHERE : change.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    request.route.rtm_type = change.add ? RTN_UNICAST : RTN_UNSPEC;
    const std::uint32_t destination = htonl(change.destination);
    addAttribute(request, RTA_DST, &destination, sizeof destination);
    if (change.gateway) {
        const std::uint32_t gateway = htonl(change.gateway);
        addAttribute(request, RTA_GATEWAY, &gateway, sizeof gateway);
    }
    if (change.interfaceIndex) {
        const std::uint32_t index = change.interfaceIndex;
        addAttribute(request, RTA_OIF, &index, sizeof index);
    }
    return request;
}

void failFrom(std::vector<RouteChange>& changes, std::size_t first, int error)
{
    for (std::size_t i = first; i < changes.size(); ++i)
        changes[i].error = error;
}

} // namespace

bool applyRouteChanges(std::vector<RouteChange>& changes)
{
    if (changes.empty())
        return true;
    const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (socket < 0) {
        failFrom(changes, 0, errno);
        return false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Sequence numbers start at 1 and index the changes.
    for (std::size_t first = 0; first < changes.size(); first += Window) {
        const std::size_t end = std::min(changes.size(), first + Window);
        for (std::size_t i = first; i < end; ++i) {
            changes[i].error = -1; // not answered yet
            RouteRequest request = requestFor(changes[i], static_cast<std::uint32_t>(i + 1));
            if (::sendto(socket, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
                const int error = errno;
                ::close(socket);
                failFrom(changes, i, error);
                return false;
            }
        }
        std::size_t waiting = end - first;
        alignas(nlmsghdr) char answer[8192];
        while (waiting > 0) {
            const ssize_t size = ::recv(socket, answer, sizeof answer, 0);
            if (size < 0 && errno == EINTR)
                continue;
            if (size < 0) {
                const int error = errno;
                ::close(socket);
                // Answers already read are kept; the unanswered rest of this window and the later
                // windows, not sent yet, get the socket's error.
                for (std::size_t i = first; i < changes.size(); ++i) {
                    if (i >= end || changes[i].error == -1)
                        changes[i].error = error;
                }
                return false;
            }
            int length = static_cast<int>(size);
            for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
                 message = NLMSG_NEXT(message, length)) {
                // Only answers to this window count: with first 64 and end 128, sequences 65 to
                // 128 pass and belong to changes 64 to 127.
                if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_seq <= first || message->nlmsg_seq > end)
                    continue;
                RouteChange& change = changes[message->nlmsg_seq - 1];
                // A second answer to the same change must not lower `waiting` again, or the loop
                // would end with another change unanswered.
                if (change.error != -1)
                    continue;
                // The kernel reports a negated errno, and 0 for success.
                change.error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
                --waiting;
            }
        }
    }
    ::close(socket);
    // True even when the kernel refused some changes; those carry their own error.
    return true;
}

} // namespace platform

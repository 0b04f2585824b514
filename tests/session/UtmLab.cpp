/*
 * Prepares the surroundings of a session test and the UTMs in it. `setUp` comes first, since it
 * issues the identities that the start functions take and makes the host names resolve. A started
 * UTM listens but has no dialogue until rules are added, for which `scriptWireguardTunnel`
 * supplies a complete set. Failures are reported as false or a null pointer, so callers must check
 * before going on.
 */
#include "UtmLab.h"

#include "HostFiles.h"
#include "NetnsPair.h"
#include "WireguardPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace utmlab {

bool setUp(Lab& lab, QString const& fixedPeerName)
{
    if (!lab.pki.isValid())
        return false;
    // One certificate carries both names, so the same identity can serve either address.
    lab.server = lab.pki.issue(UtmHost, {"DNS:" + UtmHost, "DNS:" + SecondHost});
    lab.fixedName = lab.pki.issue(fixedPeerName);
    lab.client = lab.pki.issue(QStringLiteral("device.test"), {}, true);
    if (lab.server.certificate.isNull() || lab.fixedName.certificate.isNull() || lab.client.certificate.isNull())
        return false;
    // Reached only with all three certificates issued. The trust folder is switched only if the
    // hosts file was overridden.
    return lab::overrideHostsFile({{UtmAddress, UtmHost},
                                   {SecondAddress, SecondHost},
                                   {DeadAddress, DeadHost},
                                   {FixedNameAddress, FixedNameHost}})
        && lab::trustOnlyCertificateFolder(lab.pki.hashedCaDirectory());
}

std::unique_ptr<TestUtm> startUtm(TestPki::Issued const& identity, QString const& address, bool refuseTlsOn443,
                                  bool refuseTlsOnAlternative)
{
    auto utm = std::make_unique<TestUtm>(identity.certificate, identity.key);
    const QHostAddress host(address);
    // The second port is tried only if the first one listens. If either fails, the caller gets
    // null and the local pointer destroys the UTM, so a half-started one is never returned.
    const bool ok = utm->listen(host, 443, refuseTlsOn443 ? TestUtm::PortMode::RefuseTls : TestUtm::PortMode::Serve)
        && utm->listen(host, 14765,
                       refuseTlsOnAlternative ? TestUtm::PortMode::RefuseTls : TestUtm::PortMode::Serve);
    return ok ? std::move(utm) : nullptr;
}

std::unique_ptr<TestUtm> startUtmInNamespace(TestPki::Issued const& identity, QString const& netns,
                                             QString const& address)
{
    auto utm = std::make_unique<TestUtm>(identity.certificate, identity.key);
    for (const quint16 port : {quint16(443), quint16(14765)}) {
        // A socket stays in the namespace it was created in, so the bind and listen below act
        // there although this process remains in its own.
        const int fd = lab::socketInNamespace(netns, SOCK_STREAM);
        if (fd < 0)
            return nullptr;
        // Lets the port be bound again while connections of an earlier listener linger in
        // TIME_WAIT.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &where.sin_addr);
        // The descriptor is closed here only when one of these steps fails; once the UTM has
        // accepted it, this function leaves it open.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 16) != 0
            || !utm->listenOnDescriptor(fd)) {
            ::close(fd);
            return nullptr;
        }
    }
    return utm;
}

void scriptWireguardTunnel(TestUtm& utm, lab::WireguardPeer* peer, QJsonObject const& tunnel,
                           QString const& clientAddress)
{
    using Action = TestUtm::Action;
    utm.on("version", {Action::send({{"type", "update"}, {"need_update", false}})});
    utm.on("authorize", {Action::send({{"type", "auth_state"}, {"authorized", true}, {"connection_type", "agent_udp"}})});
    TestUtm* const testUtm = &utm;
    // The action runs after this function has returned, so `tunnel` and `clientAddress` are
    // captured as copies. The UTM and the peer are held as bare pointers.
    utm.on("tunnel_wg", {Action::invoke([testUtm, peer, tunnel, clientAddress] {
               QJsonObject answer = tunnel;
               answer.insert("type", "tunnel_wg");
               if (peer) {
                   // Takes the key from the newest request, so an agent that asks again with
                   // another key gets that one admitted. `constLast` needs a non-empty list: the
                   // request must already be recorded when the action runs.
                   const QString agentKey = testUtm->receivedOfType("tunnel_wg").constLast().value("public_key").toString();
                   QString error;
                   // The key is admitted before the answer goes out, so the agent's first
                   // handshake meets a peer that knows it. A refusal is only logged and the answer
                   // is still sent; the test then fails later, for lack of traffic.
                   if (!peer->allowPeer(agentKey, clientAddress + "/32", &error))
                       qWarning().noquote() << error;
                   if (!answer.contains("public_key"))
                       answer.insert("public_key", peer->publicKey());
               }
               testUtm->send(answer);
           })});
}

} // namespace utmlab

#pragma once

#include "TestPki.h"
#include "TestUtm.h"

#include <QHostAddress>
#include <QString>

#include <memory>

namespace lab {
class WireguardPeer;
}

// Names and certificates shared by the session tests. The tests run in a network namespace and a
// private mount namespace of their own, where these names resolve through /etc/hosts and the
// test CA is the only trusted one; so ports 443 and 14765 on loopback are free for the test UTMs.
namespace utmlab {

inline const QString UtmHost = QStringLiteral("utm.test");
inline const QString UtmAddress = QStringLiteral("127.0.0.2");
inline const QString SecondHost = QStringLiteral("utm2.test");
inline const QString SecondAddress = QStringLiteral("127.0.0.3");
inline const QString DeadHost = QStringLiteral("dead.test");
inline const QString DeadAddress = QStringLiteral("127.0.0.4");
inline const QString FixedNameHost = QStringLiteral("fixed.test");
inline const QString FixedNameAddress = QStringLiteral("127.0.0.5");

struct Lab {
    TestPki pki;
    TestPki::Issued server;     // "utm.test" and "utm2.test"
    TestPki::Issued fixedName;  // subject name = the agent's fixed peer name, no alternative names
    TestPki::Issued client;     // a client certificate (RSA)
};

// Creates the certificates, the hosts file and the trust folder; call once, inside the namespaces.
bool setUp(Lab& lab, QString const& fixedPeerName);

// A test UTM serving both ports (443 and 14765) on the address, or refusing TLS on 443.
std::unique_ptr<TestUtm> startUtm(TestPki::Issued const& identity, QString const& address,
                                  bool refuseTlsOn443 = false, bool refuseTlsOnAlternative = false);

// A test UTM serving both ports on an address of another network namespace (sockets made there).
std::unique_ptr<TestUtm> startUtmInNamespace(TestPki::Issued const& identity, QString const& netns,
                                             QString const& address);

// Scripts a UTM that assigns a WireGuard tunnel: "update" without update, "auth_state" authorized
// with "agent_udp", and on the agent's "tunnel_wg" admits the agent's key for clientAddress/32 at
// the peer (when there is one) and answers with `tunnel`, which gets "type" and, unless it names
// one, the peer's "public_key". The peer must outlive the UTM's dialogue.
void scriptWireguardTunnel(TestUtm& utm, lab::WireguardPeer* peer, QJsonObject const& tunnel,
                           QString const& clientAddress);

} // namespace utmlab

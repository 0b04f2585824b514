// The UTM of the lab that scripts/run.sh builds: the test UTM on ports 443 and 14765 of the UTM
// namespace's address, under a certificate for the agent's fixed peer name, and a WireGuard peer
// (wireguard-go) in that namespace. Every password authorization gets the WireGuard tunnel.
//
//   kavro-lab-utm NETNS WG_INTERFACE READY_FILE
//
// Once both serve, READY_FILE holds "ca=FOLDER": the hashed folder with the lab's CA, which the
// agent's namespace trusts in place of the system's. SIGINT or SIGTERM stop the peer and end it.
#include "NetnsPair.h"
#include "UtmLab.h"
#include "WireguardPeer.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString FixedPeerName = QStringLiteral("utm.kavro.local");
const QString PeerTunnelAddress = QStringLiteral("10.99.0.1");
const QString ClientTunnelAddress = QStringLiteral("10.99.0.2");

int stopSignalFds[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopSignalFds[0], &byte, 1);
}

QJsonObject labTunnel()
{
    return {{"client_tunnel_ipv4", ClientTunnelAddress + "/24"},
            {"dns_ipv4", PeerTunnelAddress},
            {"dns_suffix", "lab.test"},
            {"server_port", lab::WireguardPeer::ListenPort},
            {"forward_nets", QJsonArray{"10.99.0.0/24"}}};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: kavro-lab-utm NETNS WG_INTERFACE READY_FILE\n");
        return 64;
    }
    const QString netns = arguments[0];

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalFds) != 0)
        return 1;
    QSocketNotifier stopNotifier(stopSignalFds[1], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    utmlab::Lab lab;
    lab.fixedName = lab.pki.issue(FixedPeerName);
    if (!lab.pki.isValid() || lab.fixedName.certificate.isNull()) {
        std::fprintf(stderr, "kavro-lab-utm: unable to make the lab's certificates\n");
        return 1;
    }

    lab::WireguardPeer peer(netns, arguments[1], PeerTunnelAddress + "/24");
    QString error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "kavro-lab-utm: %s\n", qPrintable(error));
        return 1;
    }
    const auto utm = utmlab::startUtmInNamespace(lab.fixedName, netns, QString::fromLatin1(lab::NetnsPair::UtmAddress));
    if (!utm) {
        std::fprintf(stderr, "kavro-lab-utm: unable to listen in %s\n", qPrintable(netns));
        return 1;
    }
    // Rules are used up by one dialogue: each dialogue after a finished one gets a fresh set.
    int scripted = 1;
    utmlab::scriptWireguardTunnel(*utm, &peer, labTunnel(), ClientTunnelAddress);
    QObject::connect(utm.get(), &TestUtm::websocketConnected, utm.get(), [&] {
        if (utm->receivedOfType("version").size() >= scripted) {
            utmlab::scriptWireguardTunnel(*utm, &peer, labTunnel(), ClientTunnelAddress);
            ++scripted;
        }
    });

    QSaveFile ready(arguments[2]);
    if (!ready.open(QIODevice::WriteOnly) || ready.write("ca=" + lab.pki.hashedCaDirectory().toUtf8() + "\n") < 0
        || !ready.commit()) {
        std::fprintf(stderr, "kavro-lab-utm: unable to write %s\n", qPrintable(arguments[2]));
        return 1;
    }
    const int status = app.exec();
    peer.stop();
    return status;
}

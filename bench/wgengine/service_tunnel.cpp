/*
 * Measures a tunnel end to end through the service program, against one of three peers in the UTM
 * namespace. A scripted test UTM plays the control side: the client asks the service to authorize,
 * the UTM and service exchange tunnel settings, and an authorized state means traffic can be
 * tried. Idle wakeups and memory are then sampled around the throughput run, and the session is
 * ended. Peers must be started before the settings that point at them are sent.
 */
#include "service_tunnel.h"

#include "ChannelClient.h"
#include "cpu_usage.h"
#include "fast_peer.h"
#include "ServiceProcess.h"
#include "TlsDataPeer.h"
#include "UtmLab.h"
#include "WireguardPeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <cstdio>

namespace bench {

namespace {

// Each kind of tunnel has its own /24 network; these addresses must agree with the forward_nets
// sent below, or the peer would not be routed into the tunnel.
const QString WireguardPeerAddress = QStringLiteral("10.99.0.1");
const QString WireguardClientAddress = QStringLiteral("10.99.0.2");
const QString TlsPeerAddress = QStringLiteral("10.98.0.1");
const QString TlsClientAddress = QStringLiteral("10.98.0.2");
const QString TlsPeerHost = QStringLiteral("utm.test");
constexpr quint16 TlsPeerPort = 4443;
constexpr int AuthorizedState = 2;

// Returns the first auth_state message whose state is in the list, or nothing on timeout. A
// message without a state reads as 0, because toInt() defaults to that.
std::optional<QJsonObject> waitForState(lab::ChannelClient &client, QList<int> const &states, int timeoutMs)
{
    return client.waitFor(
        [&states](const QJsonObject &o) {
            return o.value("type").toString() == "auth_state" && states.contains(o.value("state").toInt());
        },
        timeoutMs);
}

// PEM text written to name in folder, readable by its owner only; its path, or empty on failure.
QString writePem(const QTemporaryDir &folder, const QString &name, const QByteArray &text)
{
    QFile pem(folder.filePath(name));
    // Empty text counts as a failure, and the permissions are set before any key text is written.
    if (text.isEmpty() || !pem.open(QIODevice::WriteOnly)
        || !pem.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || pem.write(text) < 0)
        return {};
    return pem.fileName();
}

// The certificate the service sent in its "tunnel_tls", written for the data peer to trust.
QString agentCertificate(TestUtm &utm, const QTemporaryDir &folder)
{
    // qWaitFor keeps the event loop running, so the test UTM in this process can receive the
    // message meanwhile.
    if (!QTest::qWaitFor([&utm] { return !utm.receivedOfType("tunnel_tls").isEmpty(); }, 10000))
        return {};
    const QString text = utm.receivedOfType("tunnel_tls").constFirst().value("certificate").toString();
    // The certificate arrives as base64 of DER and leaves as PEM; text that does not parse gives a
    // null certificate and so an empty path.
    const QSslCertificate certificate(QByteArray::fromBase64(text.toLatin1()), QSsl::Der);
    return certificate.isNull() ? QString() : writePem(folder, "agent.pem", certificate.toPem());
}

// The certificates, hosts file and trust folder, made once per process (their set-up mounts them).
utmlab::Lab *sharedLab()
{
    static utmlab::Lab lab;
    // The outcome is remembered too: after a failed set-up every later call returns null without
    // another attempt.
    static const bool ready = utmlab::setUp(lab, QStringLiteral("utm.kavro.local"));
    return ready ? &lab : nullptr;
}

// As utmlab::scriptWireguardTunnel, with our responder in place of wireguard-go.
void scriptFastTunnel(TestUtm &utm, FastPeer &peer)
{
    using Action = TestUtm::Action;
    utm.on("version", {Action::send({{"type", "update"}, {"need_update", false}})});
    utm.on("authorize", {Action::send({{"type", "auth_state"}, {"authorized", true}, {"connection_type", "agent_udp"}})});
    TestUtm *const testUtm = &utm;
    // The key is admitted before the reply, since the reply gives the service what it needs to
    // start its handshake. The callback holds references to both objects, so the peer has to
    // outlive the UTM's use of it.
    utm.on("tunnel_wg", {Action::invoke([testUtm, &peer] {
               peer.admit(testUtm->receivedOfType("tunnel_wg").constLast().value("public_key").toString());
               testUtm->send({{"type", "tunnel_wg"}, {"public_key", peer.publicKey()},
                              {"client_tunnel_ipv4", FastPeer::ClientAddress + "/32"}, {"dns_ipv4", ""},
                              {"server_port", lab::WireguardPeer::ListenPort},
                              {"forward_nets", QJsonArray{FastPeer::Network}}});
           })});
}

}  // namespace

// Takes its options from run (wireguardGo, debugLog, idleSeconds) and fills in the measurements.
// On false, some of them may already be set, such as authorizeMs when the tunnel was refused.
bool measureThroughService(const lab::NetnsPair &pair, const QString &serviceProgram, ServiceTunnel kind,
                           double seconds, ServiceRun &run)
{
    utmlab::Lab *const lab = sharedLab();
    if (!lab) {
        std::fprintf(stderr, "cannot set up the test certificates, hosts file or trust folder\n");
        return false;
    }
    const bool wireguard = kind == ServiceTunnel::Wireguard;
    const bool fast = kind == ServiceTunnel::FastPeer;
    const QString peerAddress = wireguard ? WireguardPeerAddress : fast ? FastPeer::Address : TlsPeerAddress;
    // Both WireGuard peers are constructed whatever the kind, but just the chosen one is started.
    // They are declared before the UTM, so they are destroyed after it and its callbacks do not
    // outlive them.
    lab::WireguardPeer peer(pair.utm, "wbs" + QString::number(::getppid()), WireguardPeerAddress + "/24", run.wireguardGo);
    QString error;
    if (wireguard && !peer.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    FastPeer fastPeer(pair);
    if (fast && !fastPeer.start()) {
        std::fprintf(stderr, "our responder did not start\n");
        return false;
    }
    const std::unique_ptr<TestUtm> utm =
        utmlab::startUtmInNamespace(lab->fixedName, pair.utm, QString::fromLatin1(lab::NetnsPair::UtmAddress));
    if (!utm) {
        std::fprintf(stderr, "cannot start the test UTM\n");
        return false;
    }
    if (wireguard) {
        utmlab::scriptWireguardTunnel(*utm, &peer,
                                      {{"client_tunnel_ipv4", WireguardClientAddress + "/32"},
                                       {"dns_ipv4", ""},
                                       {"server_port", lab::WireguardPeer::ListenPort},
                                       {"forward_nets", QJsonArray{"10.99.0.0/24"}}},
                                      WireguardClientAddress);
    } else if (fast) {
        scriptFastTunnel(*utm, fastPeer);
    } else {
        // For TLS just the authorization is scripted here; the tunnel settings are sent by hand
        // further down, once the data peer runs.
        utm->scriptAuthorized(QStringLiteral("agent_tls"));
    }

    lab::ServiceProcess service(serviceProgram);
    lab::ChannelClient client;
    if (!service.start(run.debugLog ? QStringList{"--debug"} : QStringList{}) || !client.connectToService()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.log().constData());
        return false;
    }
    // The log grows from start-up on; its present length lets the debug print show the
    // authorization part alone.
    const qsizetype logBefore = run.debugLog ? service.log().size() : 0;
    QElapsedTimer authorizing;
    // The clock starts before the request, so for TLS the time also includes writing the
    // certificates and starting the data peer.
    authorizing.start();
    client.send({{"type", "authorize"}, {"utm_host", QString::fromLatin1(lab::NetnsPair::UtmAddress)},
                 {"login", "bench"}, {"password", "bench"}});
    // Declared before the data peer, so the PEM files are still there until that peer is
    // destroyed.
    QTemporaryDir folder;
    std::unique_ptr<lab::TlsDataPeer> dataPeer;
    if (kind == ServiceTunnel::Tls) {
        // The data peer is started with the service's certificate, so the service's own message
        // has to arrive first.
        const QString certificate = agentCertificate(*utm, folder);
        // A certificate the service trusts for the host (the lab's CA): a fresh self-signed one
        // would pass only with the control channel's key.
        const QString serverCertificate = writePem(folder, "utm.pem", lab->server.certificate.toPem());
        const QString serverKey = writePem(folder, "utm-key.pem", lab->server.key.toPem());
        dataPeer = std::make_unique<lab::TlsDataPeer>(QStringLiteral(TLS_DATA_PEER), pair.utm);
        // An empty path stops the start through the short circuit; the printed error is then
        // empty.
        if (certificate.isEmpty() || serverCertificate.isEmpty() || serverKey.isEmpty()
            || !dataPeer->start({"--port", QString::number(TlsPeerPort), "--server-name", TlsPeerHost,
                                 "--server-certificate", serverCertificate, "--server-key", serverKey,
                                 "--client-certificate", certificate, "--tun", "wbtls", "--tun-address",
                                 TlsPeerAddress + "/24"},
                                &error)) {
            std::fprintf(stderr, "the TLS data peer did not start: %s\n", qPrintable(error));
            return false;
        }
        // Sent after the peer has started, so the service does not connect to a port nobody serves
        // yet.
        utm->send({{"type", "tunnel_tls"}, {"client_tunnel_ipv4", TlsClientAddress + "/32"}, {"dns_ipv4", ""},
                   {"server_port", TlsPeerPort}, {"forward_nets", QJsonArray{"10.98.0.0/24"}}, {"host", TlsPeerHost}});
    }
    // State 1 is waited for as well, so that an answer other than authorized ends the wait at once
    // instead of after 20 s; it is reported as a failure below.
    const std::optional<QJsonObject> result = waitForState(client, {1, AuthorizedState}, 20000);
    run.authorizeMs = double(authorizing.nsecsElapsed()) / 1e6;
    if (run.debugLog)
        std::fprintf(stderr, "--- service log, authorize to authorized (%.0f ms) ---\n%s\n", run.authorizeMs,
                     service.log().mid(logBefore).constData());
    if (!result || result->value("state").toInt() != AuthorizedState) {
        std::fprintf(stderr, "the service's tunnel did not come up: %s\n%s\n",
                     result ? qPrintable(result->value("message").toString()) : "no answer", service.log().constData());
        return false;
    }
    // An unreachable peer skips the idle and throughput parts, but memory is still read and the
    // session still ended before false is returned.
    const bool ok = waitUntilReachable(peerAddress);
    const qint64 pid = service.processId();
    if (ok && run.idleSeconds > 0) {
        // The reachability probe's echo settles first; then nothing crosses the tunnel.
        QTest::qWait(2000);
        // Zeros keep the main thread's difference defined should its counts not be read.
        long long mainBefore = 0, mainAfter = 0;
        const long long before = contextSwitches(pid, &mainBefore);
        QElapsedTimer idle;
        idle.start();
        QTest::qWait(int(run.idleSeconds * 1000));
        const long long after = contextSwitches(pid, &mainAfter);
        // The real elapsed time is used, as the wait may overrun: 300 switches in 10 s are 30 per
        // second.
        const double elapsed = double(idle.nsecsElapsed()) / 1e9;
        // A smaller second total means threads ended in between, or the reading failed with -1;
        // the rates are then left as they were.
        if (before >= 0 && after >= before) {
            run.idleWakeupsPerSecond = double(after - before) / elapsed;
            run.idleMainThreadWakeupsPerSecond = double(mainAfter - mainBefore) / elapsed;
        }
    }
    // Taken before the load, as the baseline for rssAfterTrafficMb.
    run.rssMb = residentMegabytes(pid);
    if (ok)
        run.rates = measureWhileServingEvents(pair, peerAddress, seconds, {pid, fast ? fastPeer.processId() : 0},
                                              Load::Full);
    // The service's readers hand their batch buffers' pages back 1 s after a burst; what is
    // still resident after that is what traffic left for good.
    QTest::qWait(2000);
    run.rssAfterTrafficMb = residentMegabytes(pid);
    client.send({{"type", "unauthorize"}});
    // Waits up to 5 s for state 0 so the service can take the tunnel down before it is stopped; a
    // timeout does not change the result.
    waitForState(client, {0}, 5000);
    return ok;
}

}  // namespace bench

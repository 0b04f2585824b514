/*
 * Brings up a userspace WireGuard endpoint in a network namespace and lets clients be added to it.
 * start() makes the key pair, launches the process, waits for its control socket and only then
 * sets key, port and address. The public key is known and allowPeer() has an interface to act on
 * only after that. startWireguardPeer() wraps these steps for callers that need just a running
 * peer or null.
 */
#include "WireguardPeer.h"

#include "StopProcess.h"
#include "TimeScale.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "NetnsPair.h"

namespace lab {

WireguardPeer::WireguardPeer(QString const& netns, QString const& interfaceName, QString const& address,
                             QString const& program)
    : netns(netns)
    , interfaceName(interfaceName)
    , address(address)
    , program(program)
{
}

WireguardPeer::~WireguardPeer()
{
    stop();
}

bool WireguardPeer::start(QString* error)
{
    QByteArray privateKey;
    if (!folder.isValid() || !run("wg", {"genkey"}, &privateKey)) {
        *error = "wg genkey failed: " + QString::fromUtf8(privateKey);
        return false;
    }
    QString const keyFile = folder.filePath("private.key");
    QFile file(keyFile);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(privateKey) != privateKey.size()) {
        *error = "cannot write the peer's key file";
        return false;
    }
    // Closing flushes the buffered key to disk, so that "wg set" further down reads a complete
    // file.
    file.close();

    QProcess pubkey;
    pubkey.start("wg", {"pubkey"});
    pubkey.write(privateKey);
    // Ends the input: wg pubkey reads up to end of file and would otherwise keep waiting until the
    // time-out.
    pubkey.closeWriteChannel();
    if (!pubkey.waitForFinished(scaledMs(5000)) || pubkey.exitCode() != 0) {
        *error = "wg pubkey failed";
        return false;
    }
    // The output ends in a newline, which has to go before the key can serve as a command
    // argument.
    ownPublicKey = QString::fromLatin1(pubkey.readAllStandardOutput().trimmed());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1");
    process.setProcessEnvironment(environment);
    if (outputFile.isEmpty()) {
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    } else {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(outputFile, QIODevice::Append);
    }
    // "ip netns exec" replaces itself with wireguard-go, so the pid is the peer's own.
    process.start("ip", {"netns", "exec", netns, program, "-f", interfaceName});
    if (!process.waitForStarted(scaledMs(5000))) {
        *error = "wireguard-go did not start";
        return false;
    }
    QString const socketPath = "/var/run/wireguard/" + interfaceName + ".sock";
    // The wait also ends when the process exits, so a failed launch doesn't use up the whole
    // time-out. Both conditions are therefore tested again below, and a socket file without a
    // running process counts as failure.
    waitUntil([&] { return QFileInfo::exists(socketPath) || process.state() != QProcess::Running; });
    if (process.state() != QProcess::Running || !QFileInfo::exists(socketPath)) {
        *error = "wireguard-go did not open " + socketPath;
        return false;
    }

    QByteArray output;
    if (!run("wg", {"set", interfaceName, "private-key", keyFile, "listen-port", QString::number(ListenPort)}, &output) ||
        !run("ip", {"-n", netns, "addr", "add", address, "dev", interfaceName}, &output) ||
        !run("ip", {"-n", netns, "link", "set", interfaceName, "up"}, &output)) {
        *error = "configuring the peer failed: " + QString::fromUtf8(output);
        return false;
    }
    return true;
}

// Needs a started peer. No endpoint is given, so the client has to make first contact, and its
// address is learned from that. Calling again with the same key replaces its allowed addresses.
bool WireguardPeer::allowPeer(QString const& clientPublicKey, QString const& allowedIps, QString* error)
{
    QByteArray output;
    if (run("wg", {"set", interfaceName, "peer", clientPublicKey, "allowed-ips", allowedIps}, &output))
        return true;
    *error = "wg set peer failed: " + QString::fromUtf8(output);
    return false;
}

void WireguardPeer::stop()
{
    stopProcess(process);
}

std::unique_ptr<WireguardPeer> startWireguardPeer(QString const& netns, QString const& interfaceName,
                                                  QString const& address)
{
    auto peer = std::make_unique<WireguardPeer>(netns, interfaceName, address);
    QString error;
    // On failure the returned null also destroys the peer, whose destructor stops a process that
    // was already launched.
    if (!peer->start(&error)) {
        qWarning().noquote() << error;
        return nullptr;
    }
    return peer;
}

} // namespace lab

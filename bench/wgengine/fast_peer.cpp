/*
 * Runs the batching responder as a child process inside the UTM namespace and talks to it over its
 * standard streams. start() must succeed before admit() hands over the client's key, which the
 * responder waits for before it answers a handshake.
 */
#include "fast_peer.h"

#include "key_files.h"
#include "StopProcess.h"
#include "throughput.h"
#include "WireguardPeer.h"

#include <unistd.h>

namespace bench {

FastPeer::FastPeer(const lab::NetnsPair &pair)
    : netns(pair.utm)
    , tun("wbf" + QString::number(::getppid()))
{
}

FastPeer::~FastPeer()
{
    // End of input is the responder's signal to exit.
    process.closeWriteChannel();
    lab::stopProcess(process);
}

bool FastPeer::start()
{
    const X25519Key own = wgengine_generate_private_key();
    ownPublicKey = QString::fromLatin1(keyText(wgengine_public_key(own)));
    const QString keyFile = writeKey(folder, "responder.key", keyText(own));
    if (keyFile.isEmpty())
        return false;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // "ip netns exec" replaces itself with the responder, so the pid is the responder's own.
    process.start("ip", {"netns", "exec", netns, FAST_RESPONDER, tun, keyFile,
                         QString::number(lab::WireguardPeer::ListenPort)});
    // The responder prints "ready" after creating its tun device, so the address and link commands
    // must come after that line.
    return process.waitForReadyRead(5000) && process.readLine().trimmed() == "ready"
        && sh("ip", {"-n", netns, "addr", "add", Address + "/24", "dev", tun})
        && sh("ip", {"-n", netns, "link", "set", tun, "mtu", "1420", "up"});
}

void FastPeer::admit(const QString &initiatorKey)
{
    // The responder reads up to the newline; it discards later lines, so a second key has no
    // effect.
    process.write(initiatorKey.toLatin1() + "\n");
    process.waitForBytesWritten(1000);
}

}  // namespace bench

/*
 * Creates and configures a tun device and passes its packets to and from Qt code. open() has to
 * succeed before write() is used; as its last step it sets up the notifier, which calls
 * readPackets when the descriptor becomes readable, and each packet leaves as a packetRead signal.
 * Both directions share the one descriptor, which the destructor closes.
 */
#include "PeerTun.h"

#include "TimeScale.h"

#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Blocks until the tool ends. A timeout, a crash and a non-zero exit code all count as failure,
// and the merged channels put the tool's own error text into *error.
bool ip(QStringList const& arguments, QString* error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("ip", arguments);
    if (process.waitForFinished(lab::scaledMs(5000)) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *error = "ip " + arguments.join(' ') + ": " + QString::fromUtf8(process.readAll());
    return false;
}

} // namespace

bool PeerTun::open(QString const& name, QString const& address, bool ipv6, QString* error)
{
    // Non-blocking mode lets the loop in readPackets end once the queue is empty instead of
    // stalling the event loop.
    descriptor = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        *error = QString("open /dev/net/tun: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.toUtf8().constData(), IFNAMSIZ - 1);
    if (::ioctl(descriptor, TUNSETIFF, &request) != 0) {
        *error = QString("TUNSETIFF: ") + std::strerror(errno);
        return false;
    }
    // Done before the link comes up, because the kernel may send IPv6 traffic of its own as soon
    // as it is up.
    if (!ipv6) {
        QFile setting("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
        if (!setting.open(QIODevice::WriteOnly) || setting.write("1") != 1) {
            *error = "cannot turn IPv6 off on " + name;
            return false;
        }
    }
    if (!ip({"addr", "add", address, "dev", name}, error) || !ip({"link", "set", name, "up"}, error))
        return false;
    notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &PeerTun::readPackets);
    return true;
}

PeerTun::~PeerTun()
{
    // The notifier goes first, so that it does not watch a descriptor number that is already
    // closed.
    notifier.reset();
    if (descriptor >= 0)
        ::close(descriptor);
}

void PeerTun::write(QByteArray const& packet)
{
    if (::write(descriptor, packet.constData(), static_cast<size_t>(packet.size())) < 0)
        qWarning("tun write: %s", std::strerror(errno));
}

void PeerTun::readPackets()
{
    // An IPv4 packet has at most 65535 bytes, so each read takes one whole packet; a smaller
    // buffer would cut long ones.
    char buffer[65536];
    for (ssize_t length; (length = ::read(descriptor, buffer, sizeof buffer)) > 0;)
        emit packetRead(QByteArray(buffer, static_cast<qsizetype>(length)));
}

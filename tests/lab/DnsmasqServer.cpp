/*
 * Runs dnsmasq inside a network namespace from a config file in a temporary directory, waits until
 * its port shows as bound, and stops it at the latest on destruction.
 */
#include "DnsmasqServer.h"

#include "NetnsPair.h"
#include "TimeScale.h"

#include <QFile>
#include <QTest>

namespace lab {

DnsmasqServer::~DnsmasqServer()
{
    stop();
}

bool DnsmasqServer::start(QString const& namespaceName, QByteArray const& configLines)
{
    netns = namespaceName;
    const QString config = dir.filePath(QStringLiteral("dnsmasq.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("port=53\nbind-interfaces\nno-resolv\nno-hosts\n" + configLines + "\n");
    file.close();

    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // Kept in the foreground, dnsmasq stays the process that QProcess started, so its state and
    // terminate() apply to the server itself.
    process.start(QStringLiteral("ip"), {"netns", "exec", netns, "dnsmasq", "--conf-file=" + config,
                                         "--keep-in-foreground", "--pid-file=", "--user=root"});
    if (!process.waitForStarted(scaledMs(5000)))
        return false;
    return QTest::qWaitFor([this] {
        QByteArray listening;
        // -H drops the header line of ss, so any output means a bound socket.
        run(QStringLiteral("ip"), {"netns", "exec", netns, "ss", "-Hlun", "sport = :53"}, &listening);
        // A server that has died ends the wait early; the state check after the wait then turns
        // that into false.
        return !listening.trimmed().isEmpty() || process.state() != QProcess::Running;
    }, scaledMs(10000)) && process.state() == QProcess::Running;
}

void DnsmasqServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(scaledMs(5000))) {
        process.kill();
        process.waitForFinished(scaledMs(5000));
    }
}

} // namespace lab

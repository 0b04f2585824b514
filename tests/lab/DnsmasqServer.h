#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace lab {

// A dnsmasq serving the given configuration lines inside a network namespace, from start until
// this object goes (stopped by its pid). The lines should include "listen-address=...".
class DnsmasqServer {
public:
    DnsmasqServer() = default;
    ~DnsmasqServer();

    // Starts it and waits until port 53 is bound; false when it does not come up.
    bool start(QString const& netns, QByteArray const& configLines);
    void stop();

private:
    QTemporaryDir dir;
    QProcess process;
    QString netns;
};

} // namespace lab

/*
 * Runs a helper program inside a network namespace and turns its standard output into a growing
 * list of text lines. Output signals drive readLines(), which fills that list, and waitForLine()
 * searches it while the event loop turns. start() relies on the same path to see "ready".
 */
#include "TlsDataPeer.h"

#include "StopProcess.h"
#include "TimeScale.h"

#include <QTest>

namespace lab {

TlsDataPeer::TlsDataPeer(QString const& program, QString const& netns)
    : program(program)
    , netns(netns)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] { readLines(); });
}

TlsDataPeer::~TlsDataPeer()
{
    stop();
}

bool TlsDataPeer::start(QStringList const& arguments, QString* error)
{
    // "ip netns exec" execs the peer in place, so the process id is the peer's.
    process.start("ip", QStringList{"netns", "exec", netns, program} + arguments);
    if (!process.waitForStarted(scaledMs(5000))) {
        *error = "tls_data_peer did not start: " + process.errorString();
        return false;
    }
    if (waitForLine("ready").isEmpty()) {
        *error = "tls_data_peer did not get ready: " + reported.join('\n');
        return false;
    }
    return true;
}

// The search begins at the oldest line, so a line reported before the call matches at once. A peer
// that has exited ends the wait early, with an empty text if nothing matched.
QString TlsDataPeer::waitForLine(QString const& prefix, int timeoutMs)
{
    QString found;
    auto seen = [&] {
        for (QString const& line : std::as_const(reported)) {
            if (line.startsWith(prefix)) {
                found = line;
                return true;
            }
        }
        return process.state() == QProcess::NotRunning;
    };
    (void)QTest::qWaitFor(seen, scaledMs(timeoutMs));
    return found;
}

void TlsDataPeer::stop()
{
    stopProcess(process);
}

void TlsDataPeer::readLines()
{
    partial += process.readAllStandardOutput();
    // Only whole lines are decoded: "rea" followed by "dy\nconn" appends "ready" and keeps "conn"
    // in partial for the next read.
    for (qsizetype end; (end = partial.indexOf('\n')) >= 0;) {
        reported.append(QString::fromUtf8(partial.left(end)));
        partial.remove(0, end + 1);
    }
}

} // namespace lab

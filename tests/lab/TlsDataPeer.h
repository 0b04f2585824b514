#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace lab {

// Runs the TLS tunnel's test data server (tests/tlspeer) in a network namespace and follows the
// lines it reports on stdout ("ready", "connection ...", "message ...", "closed", "refused ...").
class TlsDataPeer {
public:
    TlsDataPeer(QString const& program, QString const& netns);
    ~TlsDataPeer();

    TlsDataPeer(TlsDataPeer const&) = delete;
    TlsDataPeer& operator=(TlsDataPeer const&) = delete;

    // Starts the peer with its own options and waits for "ready"; false with *error otherwise.
    bool start(QStringList const& arguments, QString* error);
    // Waits (running the event loop) for a reported line that starts with the prefix; the line,
    // or an empty text after the time-out.
    QString waitForLine(QString const& prefix, int timeoutMs = 5000);
    QStringList lines() const { return reported; }
    qint64 processId() const { return process.processId(); }
    // Stops the peer process (by its pid) and waits for it.
    void stop();

private:
    void readLines();

    QString program;
    QString netns;
    QProcess process;
    QStringList reported;
    QByteArray partial;
};

} // namespace lab

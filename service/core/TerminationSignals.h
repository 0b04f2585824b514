#pragma once

#include <QObject>
#include <QSocketNotifier>

// Brings SIGTERM, SIGINT and every other signal whose default would end the process (SIGHUP of a
// closed terminal, SIGQUIT, SIGUSR2, the real-time ones...) onto the event loop as an orderly
// stop: the handler only writes the signal's number into a pipe, whose reading end the loop
// watches, so that the stop runs as ordinary code on the main thread (ending the sessions,
// undoing routes and DNS) instead of in a signal handler.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; only one instance may exist at a time. Throws std::system_error when
    // the pipe cannot be made.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signal);

private:
    void readSignals();

    int pipeFds[2] = {-1, -1};
    QSocketNotifier* notifier = nullptr;
};

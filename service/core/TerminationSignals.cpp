#include "TerminationSignals.h"

#include <QLoggingCategory>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

Q_LOGGING_CATEGORY(kavroTerminationSignals, "kavroTerminationSignals", QtDebugMsg)

namespace {

// Every signal whose default would end the service with its routes and DNS change in place,
// but those that report a fault of the process itself (SIGSEGV, SIGABRT and the like: returning
// from their handler would only repeat the fault). SIGPIPE keeps whatever it is set to (ignored
// once a tunnel or a program run is prepared); SIGUSR1 is the tunnel workers' wake-up.
constexpr int StopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                               SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ};

// Where the handler writes; the handler runs on whichever thread the kernel picks.
volatile sig_atomic_t writeEnd = -1;

void onWake(int)
{
}

void onSignal(int signal)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a stop request: nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t ignored = ::write(writeEnd, &number, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    writeEnd = pipeFds[1];
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::readSignals);

    struct sigaction action {};
    action.sa_handler = onSignal;
    // Restarted: the tunnels' workers must not see their blocking calls fail because of it.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : StopSignals)
        ::sigaction(signal, &action, nullptr);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        ::sigaction(signal, &action, nullptr);

    // A SIGUSR1 from outside does nothing, also before the first tunnel installs its own
    // handler for it (which does nothing on the main thread either).
    struct sigaction wake {};
    wake.sa_handler = onWake;
    wake.sa_flags = SA_RESTART;
    sigemptyset(&wake.sa_mask);
    ::sigaction(SIGUSR1, &wake, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // The handlers stay: a further signal while the stop undoes the network changes is dropped
    // instead of cutting that short.
    writeEnd = -1;
    delete notifier;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

void TerminationSignals::readSignals()
{
    unsigned char number = 0;
    while (::read(pipeFds[0], &number, 1) == 1) {
        qCInfo(kavroTerminationSignals).noquote() << QStringLiteral("Signal %1 received: stopping the service").arg(number);
        emit received(number);
    }
}

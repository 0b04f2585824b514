#include "TerminationSignals.h"

#include <QLoggingCategory>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

Q_LOGGING_CATEGORY(kavroTerminationSignals, "kavroTerminationSignals", QtDebugMsg)

namespace {

constexpr int HandledSignals[] = {SIGTERM, SIGINT};

// Where the handler writes; the handler runs on whichever thread the kernel picks.
volatile sig_atomic_t writeEnd = -1;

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
    for (int signal : HandledSignals)
        ::sigaction(signal, &action, nullptr);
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

#include "TService.h"

#include "AgentTranslator.h"
#include "ChangeRecord.h"
#include "DNSConfig.h"
#include "KavroService.h"
#include "Routes.h"
#include "ServiceArgs.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>
#include <stdexcept>
#include <unistd.h>

Q_LOGGING_CATEGORY(kavroTService, "kavroTService", QtDebugMsg)

std::unique_ptr<TKavroLogger> TService::logger;

namespace {

// What a run that ended without its destructors (killed, power lost) may have left: half-written
// change records, the DNS change and the host route to the UTM.
void takeBackLeftovers()
{
    ChangeRecord::removeUnfinishedWrites();
    {
        DNSConfig leftover{QString(), QString()};
    }
    Routes::removeLeftovers();
}

} // namespace

TService::TService(int& argc, char** argv)
    : QCoreApplication(argc, argv)
{
    // The filter must be in force before the first line is logged, or debug lines leak out.
    // "--help" and a wrong command line end the process here, before anything is changed.
    ServiceArgs::getInstance().parseArgs(argc, argv);
    recreateStaticLogger(ServiceArgs::isDebug());
    qCDebug(kavroTService) << "TService";
    // Everything the service does needs root; without it the first folder it makes would fail
    // with a reason that does not say so.
    if (::geteuid() != 0)
        throw std::runtime_error("The service must run as root");

    // The leftovers are taken back only by the one service: for a second one they are the
    // running service's tunnel.
    QString error;
    switch (instanceLock.acquire(ChangeRecord::folder(), &error)) {
    case ServiceInstanceLock::Result::Acquired:
        break;
    case ServiceInstanceLock::Result::HeldByAnother:
        throw std::runtime_error("The service is already running");
    case ServiceInstanceLock::Result::Failed:
        throw std::runtime_error(error.toStdString());
    }
    takeBackLeftovers();

    systemTranslator = AgentTranslator::getTranslator(QLocale::system().name());
    service = new KavroService(ServiceSettings{ServiceArgs::isIgnoreSslErrors()});
}
TService::~TService()
{
    delete service;
    delete systemTranslator;
}

void TService::start()
{
    qCDebug(kavroTService) << "start";
    service->start();
}

void TService::installTranslator()
{
    qCDebug(kavroTService) << "installTranslator";
    AgentTranslator::installTranslator(*this, systemTranslator);
}

void TService::recreateStaticLogger(bool debug)
{
    if (logger)
        logger->setDebug(debug);
    else
        logger = std::make_unique<TKavroLogger>(debug);
}

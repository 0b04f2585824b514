#include "TService.h"

#include "AgentTranslator.h"
#include "KavroService.h"
#include "ServiceArgs.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>

Q_LOGGING_CATEGORY(kavroTService, "kavroTService", QtDebugMsg)

std::unique_ptr<TKavroLogger> TService::logger;

TService::TService(int& argc, char** argv)
    : QCoreApplication(argc, argv)
    , systemTranslator(AgentTranslator::getTranslator(QLocale::system().name()))
{
    // The filter must be in force before the first line is logged, or debug lines leak out.
    ServiceArgs::getInstance().parseArgs(argc, argv);
    recreateStaticLogger(ServiceArgs::isDebug());
    qCDebug(kavroTService) << "TService";
    service = new KavroService();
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

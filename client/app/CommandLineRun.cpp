#include "CommandLineRun.h"

#include "AdministratorRun.h"
#include "AgentBuild.h"
#include "AgentTranslator.h"
#include "ClientArgs.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>
#include <memory>

int runWithoutWindow(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(QLocale::system().name()));
    AgentTranslator::installTranslator(application, translator.get());
    // Parsed before the application gets its name, so that Qt's parse errors name the program.
    ClientArgs::parseArgs(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral(KAVRO_SETTINGS_ORGANIZATION));
    QCoreApplication::setApplicationName(QStringLiteral(KAVRO_SETTINGS_APPLICATION));

    AdministratorRun run(ClientArgs::cliCommands());
    // Queued: a run that ends inside start() ends the event loop once it runs.
    QObject::connect(&run, &AdministratorRun::finished, &application,
                     [](int status) { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    run.start();
    return QCoreApplication::exec();
}

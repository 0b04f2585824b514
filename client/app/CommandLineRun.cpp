#include "CommandLineRun.h"

#include "AdministratorRun.h"
#include "AgentTranslator.h"
#include "ClientArgs.h"
#include "TMainWnd.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <memory>

int runWithoutWindow(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(QLocale::system().name()));
    AgentTranslator::installTranslator(application, translator.get());
    // Parsed before the application gets its name, so that Qt's parse errors name the program.
    ClientArgs::parseArgs(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Agent"));

    if (ClientArgs::isVersion()) {
        const QByteArray text = (QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() + QLatin1Char(' ')
                                 + QLatin1String(TMainWnd::ClientVersion) + QLatin1Char('\n'))
                                    .toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }

    AdministratorRun run(ClientArgs::cliCommands());
    // Queued: a run that ends inside start() ends the event loop once it runs.
    QObject::connect(&run, &AdministratorRun::finished, &application,
                     [](int status) { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    run.start();
    return QCoreApplication::exec();
}

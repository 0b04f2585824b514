#include "AgentBuild.h"
#include "TService.h"
#include "TerminationSignals.h"

#include <QCoreApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char* argv[])
{
    std::setlocale(LC_ALL, "");
    QCoreApplication::setOrganizationName(QStringLiteral(KAVRO_SETTINGS_ORGANIZATION));
    QCoreApplication::setApplicationName(QStringLiteral(KAVRO_SETTINGS_APPLICATION));
    TService::recreateStaticLogger(false); // no debug lines until the command line asks for them
    try {
        // Reads the command line, makes sure no other service runs, then takes back what an
        // earlier run left.
        TService app(argc, argv);
        // A stop by the service manager (or Ctrl-C) ends the event loop; the sessions then end as
        // an "unauthorize" ends them, which takes back the tunnel's routes and DNS change.
        TerminationSignals termination;
        QObject::connect(&termination, &TerminationSignals::received, &app, &QCoreApplication::quit);
        app.installTranslator();
        app.start();
        return QCoreApplication::exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return EXIT_FAILURE;
    }
}

#include "DNSConfig.h"
#include "TService.h"

#include <QCoreApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char* argv[])
{
    std::setlocale(LC_ALL, "");
    QCoreApplication::setOrganizationName(QStringLiteral("Kavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Agent"));
    TService::recreateStaticLogger(false); // no debug lines until the command line asks for them
    try {
        {
            // A tunnel of a run that ended without its destructors may have left DNS changed.
            DNSConfig leftover{QString(), QString()};
        }
        TService app(argc, argv);
        app.installTranslator();
        app.start();
        return QCoreApplication::exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return EXIT_FAILURE;
    }
}

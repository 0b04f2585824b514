/*
 * Turns the service's command line into two process-wide flags. parseArgs() writes them into the
 * one instance behind getInstance(), and the static getters read them from there, so parsing has
 * to come first: until then both getters return false.
 */
#include "ServiceArgs.h"

#include "CommandLineHelp.h"

#include <QCoreApplication>

ServiceArgs& ServiceArgs::getInstance()
{
    static ServiceArgs instance;
    return instance;
}

void ServiceArgs::parseArgs(int argc, char** argv)
{
    QCommandLineParser parser;
    parser.addOption({{QStringLiteral("help"), QStringLiteral("h")},
                      QCoreApplication::translate("ServiceArgs", "Displays help on command line options.")});
    parser.addOption({{QStringLiteral("debug"), QStringLiteral("d")},
                      QCoreApplication::translate("ServiceArgs", "Print debug log messages.")});
    parser.addOption({QStringLiteral("ignore-ssl-errors"),
                      QCoreApplication::translate("ServiceArgs", "Ignore SSL certificate errors.")});
    parser.addOption({QStringLiteral("version"),
                      QCoreApplication::translate("CommandLineHelp", "Displays version information.")});
    // Returns only when the program is to go on, so the flags below are stored only from a command
    // line that was accepted.
    command_line::processOrExit(parser, argc, argv);

    // Both flags are overwritten, so an option that is absent resets its flag to false.
    ServiceArgs& args = getInstance();
    args.ignoreSslErrors = parser.isSet(QStringLiteral("ignore-ssl-errors"));
    args.debug = parser.isSet(QStringLiteral("debug"));
}

bool ServiceArgs::isDebug()
{
    return getInstance().debug;
}

bool ServiceArgs::isIgnoreSslErrors()
{
    return getInstance().ignoreSslErrors;
}

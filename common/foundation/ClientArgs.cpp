#include "ClientArgs.h"

#include "CommandLineHelp.h"

#include <QCoreApplication>
#include <unistd.h>

ClientArgs& ClientArgs::getInstance()
{
    static ClientArgs instance;
    return instance;
}

const QList<std::pair<QString, const char*>>& ClientArgs::adminOptions()
{
    static const QList<std::pair<QString, const char*>> table = {
        {QStringLiteral("set-devicevpn-cert-path"), QT_TRANSLATE_NOOP("ClientArgs", "Set absolute path to certificate for DeviceVPN.")},
        {QStringLiteral("reset-devicevpn-cert-path"), QT_TRANSLATE_NOOP("ClientArgs", "Reset absolute path to certificate for DeviceVPN.")},
        {QStringLiteral("set-enable-devicevpn"), QT_TRANSLATE_NOOP("ClientArgs", "Set DeviceVPN enabled or not.")},
        {QStringLiteral("set-devicevpn-host"), QT_TRANSLATE_NOOP("ClientArgs", "Set host for DeviceVPN.")},
        {QStringLiteral("print-devicevpn-config"), QT_TRANSLATE_NOOP("ClientArgs", "Print DeviceVpn config.")},
        {QStringLiteral("set-json-config"), QT_TRANSLATE_NOOP("ClientArgs", "Set absolute path to JSON config.")},
        {QStringLiteral("reset-json-config"), QT_TRANSLATE_NOOP("ClientArgs", "Reset JSON config.")},
        {QStringLiteral("print-json-config"), QT_TRANSLATE_NOOP("ClientArgs", "Print JSON config.")},
    };
    return table;
}

bool ClientArgs::addOptions(QCommandLineParser& parser)
{
    parser.addOption({{QStringLiteral("help"), QStringLiteral("h")},
                      QCoreApplication::translate("ClientArgs", "Displays help on command line options.")});
    parser.addOption({QStringLiteral("show"),
                      QCoreApplication::translate("ClientArgs", "Displays main window after start.")});
    parser.addOption({{QStringLiteral("debug"), QStringLiteral("d")},
                      QCoreApplication::translate("ClientArgs", "Print debug log messages.")});
    QCommandLineOption wgStats(QStringLiteral("show-wg-stats"));
    wgStats.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(wgStats);

    // The administrator options exist only for an administrator; for anyone else they are
    // unknown options, which the parser refuses.
    const bool admin = geteuid() == 0;
    if (admin) {
        for (const auto& [name, description] : adminOptions())
            parser.addOption({name, QCoreApplication::translate("ClientArgs", description),
                              QStringLiteral("value"), QString()});
    }
    return admin;
}

ClientArgs::Preview ClientArgs::preview(int argc, char** argv)
{
    QCommandLineParser parser;
    const bool admin = addOptions(parser);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    Preview result;
    if (!parser.parse(arguments))
        return result;
    result.debug = parser.isSet(QStringLiteral("debug"));
    result.window = !parser.isSet(QStringLiteral("help"));
    if (admin) {
        for (const auto& [name, description] : adminOptions())
            if (!parser.value(name).isEmpty())
                result.window = false;
    }
    return result;
}

void ClientArgs::parseArgs(int argc, char** argv)
{
    ClientArgs& args = getInstance();
    QCommandLineParser parser;
    args.admin = addOptions(parser);
    command_line::processOrExit(parser, argc, argv);

    args.show = parser.isSet(QStringLiteral("show"));
    args.debug = parser.isSet(QStringLiteral("debug"));
    args.showWgStats = parser.isSet(QStringLiteral("show-wg-stats"));
    if (args.admin) {
        args.commands.clear();
        for (const auto& [name, description] : adminOptions()) {
            const QString value = parser.value(name);
            if (!value.isEmpty())
                args.commands.append({name, value});
        }
    }
}

bool ClientArgs::isShow()
{
    return getInstance().show;
}

bool ClientArgs::isDebug()
{
    return getInstance().debug;
}

bool ClientArgs::isShowWgStats()
{
    return getInstance().showWgStats;
}

bool ClientArgs::isAdmin()
{
    return getInstance().admin;
}

QList<std::pair<QString, QString>>& ClientArgs::cliCommands()
{
    return getInstance().commands;
}

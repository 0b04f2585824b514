/*
 * Turns the command line into a few flags and a list of administrator commands held in one
 * process-wide object. preview and parseArgs build their parsers with the same addOptions and pass
 * the words through the same argumentsWithValues, so both read a line alike. preview only reports
 * what it found, while parseArgs may end the process and otherwise fills the shared object. The
 * static getters read that object and give its defaults until parseArgs has run.
 */
#include "ClientArgs.h"

#include "CommandLineHelp.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

// The administrator options that ask for an action and use no value: given without one (the
// last word, or one followed by another option) they get a value of their own.
bool takesNoValue(const QString& option)
{
    return option == QLatin1String("reset-devicevpn-cert-path") || option == QLatin1String("print-devicevpn-config")
        || option == QLatin1String("reset-json-config") || option == QLatin1String("print-json-config");
}

// Qt's parser would report a missing value for a bare option at the end of the line, or take the
// next option as its value. So "--print-json-config --debug" becomes "--print-json-config 1
// --debug".
QStringList argumentsWithValues(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        arguments << argument;
        QString name = argument;
        while (name.startsWith(QLatin1Char('-')))
            name.remove(0, 1);
        // Words with three or more dashes stay as they are: "---print-json-config" has 20
        // characters and its name 17, and 17 + 2 is below 20. "--name=value" is skipped too,
        // because the name still contains "=value".
        if (i == 0 || name.isEmpty() || name.size() + 2 < argument.size() || !takesNoValue(name))
            continue;
        const bool valueFollows = i + 1 < argc && !QString::fromLocal8Bit(argv[i + 1]).startsWith(QLatin1Char('-'));
        if (!valueFollows)
            arguments << QStringLiteral("1");
    }
    return arguments;
}

} // namespace

ClientArgs& ClientArgs::getInstance()
{
    static ClientArgs instance;
    return instance;
}

const QList<std::pair<QString, const char*>>& ClientArgs::adminOptions()
{
    // The order here is also the order of the commands collected by parseArgs. The descriptions
    // stay untranslated in this static table, and addOptions translates them on each call.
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
    // Help and version are ordinary options here, so parsing only records them; preview tests them
    // and processOrExit acts on them.
    parser.addOption({{QStringLiteral("help"), QStringLiteral("h")},
                      QCoreApplication::translate("ClientArgs", "Displays help on command line options.")});
    parser.addOption({QStringLiteral("show"),
                      QCoreApplication::translate("ClientArgs", "Displays main window after start.")});
    parser.addOption({{QStringLiteral("debug"), QStringLiteral("d")},
                      QCoreApplication::translate("ClientArgs", "Print debug log messages.")});
    parser.addOption({{QStringLiteral("version"), QStringLiteral("v")},
                      QCoreApplication::translate("ClientArgs", "Displays version information.")});
    QCommandLineOption wgStats(QStringLiteral("show-wg-stats"));
    wgStats.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(wgStats);

    // The administrator options exist only for an administrator; for anyone else they are
    // unknown options, which the parser refuses.
    const bool admin = geteuid() == 0;
    if (admin) {
        // The value name makes Qt demand a value for each of these options, which is why
        // argumentsWithValues has to supply a missing one.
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
    Preview result;
    // A line that does not parse leaves both fields false, even if it contains the debug option.
    if (!parser.parse(argumentsWithValues(argc, argv)))
        return result;
    result.debug = parser.isSet(QStringLiteral("debug"));
    result.window = !parser.isSet(QStringLiteral("help")) && !parser.isSet(QStringLiteral("version"));
    // Any administrator option, even one with an empty value, makes a run without a window.
    if (admin) {
        for (const auto& [name, description] : adminOptions())
            if (parser.isSet(name))
                result.window = false;
    }
    return result;
}

void ClientArgs::parseArgs(int argc, char** argv)
{
    ClientArgs& args = getInstance();
    QCommandLineParser parser;
    args.admin = addOptions(parser);
    const QStringList arguments = argumentsWithValues(argc, argv);
    // processOrExit takes argc and argv, so the extended list is turned back into C strings. words
    // must be complete before the pointers are taken and must outlive the call, because they point
    // into its buffers.
    std::vector<QByteArray> words;
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> wordPointers;
    for (QByteArray& word : words)
        wordPointers.push_back(word.data());
    command_line::processOrExit(parser, int(wordPointers.size()), wordPointers.data());

    // Reached only when the line parsed and asked for neither help nor the version, since
    // processOrExit ends the program otherwise.
    args.show = parser.isSet(QStringLiteral("show"));
    args.debug = parser.isSet(QStringLiteral("debug"));
    args.showWgStats = parser.isSet(QStringLiteral("show-wg-stats"));
    if (args.admin) {
        args.commands.clear();
        // Walking the table instead of the command line fixes the order of the commands. A
        // repeated option yields one entry, with the last value given.
        for (const auto& [name, description] : adminOptions()) {
            if (!parser.isSet(name))
                continue;
            const QString value = parser.value(name);
            // An empty value would silently drop the option (and once started the window as root).
            if (value.isEmpty() && !takesNoValue(name)) {
                const QString program = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() : QString();
                const QByteArray text = (program + QStringLiteral(": Missing value after '--%1'.\n").arg(name)).toUtf8();
                std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
                std::exit(EXIT_FAILURE);
            }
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

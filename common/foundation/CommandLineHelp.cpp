#include "CommandLineHelp.h"

#include "AgentBuild.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace command_line {

namespace {

void write(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void processOrExit(QCommandLineParser& parser, int argc, char** argv)
{
    // Both programs answer "--version" alike; each defines the option among its own.
    const QString version = QStringLiteral("version");
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString program = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() : QString();
    // Qt's own process() would name the application ("Agent") instead of the program typed.
    if (!parser.parse(arguments)) {
        write(stderr, program + QStringLiteral(": ") + parser.errorText());
        std::exit(EXIT_FAILURE);
    }
    if (parser.isSet(version)) {
        write(stdout, program + QLatin1Char(' ') + QStringLiteral(KAVRO_AGENT_VERSION));
        std::exit(0);
    }
    if (!parser.isSet(QStringLiteral("help")))
        return;
    QString help = parser.helpText();
    help.replace(QStringLiteral("<executable_name>"), program);
    write(stdout, help);
    std::exit(0);
}

} // namespace command_line

#include "CommandLineHelp.h"

#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace command_line {

void processOrExit(QCommandLineParser& parser, int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    parser.process(arguments);
    if (!parser.isSet(QStringLiteral("help")))
        return;
    QString help = parser.helpText();
    const QString program = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() : QString();
    help.replace(QStringLiteral("<executable_name>"), program);
    const QByteArray text = help.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    std::exit(0);
}

} // namespace command_line

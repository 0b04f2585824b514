// Runs one foundation function in its own process and prints the result as JSON, so tests can
// observe process-wide effects (command lines, exit codes, file locks) as root or as another user.
//   foundation_probe service-args ARGS...   parsed ServiceArgs
//   foundation_probe client-args ARGS...    parsed ClientArgs
//   foundation_probe lock                    takes ApplicationLock, prints "locked", holds it until stdin closes
// KAVRO_PROBE_LOCALE installs the catalogue of that locale before parsing.
#include "AgentTranslator.h"
#include "ApplicationLock.h"
#include "ClientArgs.h"
#include "ServiceArgs.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

void print(const QJsonObject& object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

int holdLock()
{
    ApplicationLock lock;
    try {
        lock.lock();
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char buffer[64];
    while (std::fread(buffer, 1, sizeof(buffer), stdin) > 0) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const QByteArray mode = argv[1];
    if (mode == "lock")
        return holdLock();

    QCoreApplication app(argc, argv);
    const QString locale = qEnvironmentVariable("KAVRO_PROBE_LOCALE");
    if (!locale.isEmpty())
        AgentTranslator::installTranslator(app, AgentTranslator::getTranslator(locale));

    // The parsed command line is argv without the mode word.
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);
    const int count = int(args.size());

    if (mode == "service-args") {
        ServiceArgs::parseArgs(count, args.data());
        print({{"debug", ServiceArgs::isDebug()}, {"ignoreSslErrors", ServiceArgs::isIgnoreSslErrors()}});
        return 0;
    }
    if (mode == "client-args") {
        ClientArgs::parseArgs(count, args.data());
        QJsonArray commands;
        for (const auto& [name, value] : ClientArgs::cliCommands())
            commands.append(QJsonArray{name, value});
        print({{"debug", ClientArgs::isDebug()},
               {"show", ClientArgs::isShow()},
               {"showWgStats", ClientArgs::isShowWgStats()},
               {"admin", ClientArgs::isAdmin()},
               {"cliCommands", commands}});
        return 0;
    }
    return 2;
}

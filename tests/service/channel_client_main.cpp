// A one-shot client of the service's socket for runs under another user (setpriv): connects,
// sends each argument as one line, then prints every object that arrives, one per line, until
// an object whose "message_type" equals the number given first arrives or 5 s (scaled) pass.
// Exit status 0 when that object arrived, 1 otherwise, 2 when it could not connect.
// A number written "+N" repeats the last line every 250 ms until the object arrives: a line that
// breaks the framing leaves the lines of the same read waiting for more data.

#include "ChannelClient.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: %s UNTIL_MESSAGE_TYPE [JSON-LINE...]\n", argv[0]);
        return 2;
    }
    lab::ChannelClient client;
    if (!client.connectToService())
        return 2;
    for (const QString& line : args.mid(1))
        client.sendLine(line.toUtf8() + '\n');
    const bool repeatLast = args.first().startsWith(QLatin1Char('+')) && args.size() > 1;
    const int untilType = args.first().toInt();
    bool arrived = false;
    const QDeadlineTimer deadline(lab::scaledMs(5000));
    while (!arrived && !deadline.hasExpired()) {
        arrived = client.waitForMessageType(untilType, repeatLast ? 250 : 5000).has_value();
        if (!arrived && repeatLast)
            client.sendLine(args.last().toUtf8() + '\n');
    }
    for (const QJsonObject& object : client.received)
        std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    return arrived ? 0 : 1;
}

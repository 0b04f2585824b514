#pragma once

#include "ChannelClient.h"
#include "PrivateTmp.h"
#include "ServiceProcess.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <memory>

namespace servicetest {

inline QString agentServicePath()
{
    return QStringLiteral(KAVRO_BIN_DIR "/agent-service");
}

inline QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

inline QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Connects and waits for the opening messages, which end with "device_state".
inline bool connectServed(lab::ChannelClient& client)
{
    return client.connectToService() && client.waitForType(QStringLiteral("device_state")).has_value();
}

// The messages a client received after its opening ones.
inline qsizetype afterOpening(const lab::ChannelClient& client)
{
    for (qsizetype i = 0; i < client.received.size(); ++i)
        if (client.received.at(i).value(QStringLiteral("type")).toString() == QLatin1String("device_state"))
            return i + 1;
    return client.received.size();
}

struct UnprivilegedRun {
    int exitCode = -1;
    QList<QJsonObject> received;
};

// Runs the one-shot channel client as user and group "nobody": it sends the lines and waits
// for an object with `untilMessageType`.
inline UnprivilegedRun runUnprivileged(int untilMessageType, const QList<QJsonObject>& lines)
{
    // A copy in the private /tmp: the build tree may sit where "nobody" cannot reach (root's home).
    const QString client = QStringLiteral("/tmp/kavro-channel-client");
    if (!QFile::exists(client)) {
        QFile::copy(QStringLiteral(KAVRO_TEST_CLIENT_PATH), client);
        QFile::setPermissions(client, QFile::permissions(client) | QFileDevice::ExeOther | QFileDevice::ReadOther);
    }
    QStringList arguments{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                          QStringLiteral("--clear-groups"), client, QString::number(untilMessageType)};
    for (const QJsonObject& line : lines)
        arguments << QString::fromUtf8(compact(line));
    QProcess process;
    process.setWorkingDirectory(QStringLiteral("/tmp"));
    process.start(QStringLiteral("setpriv"), arguments);
    UnprivilegedRun run;
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            run.received.append(QJsonDocument::fromJson(line).object());
    return run;
}

} // namespace servicetest

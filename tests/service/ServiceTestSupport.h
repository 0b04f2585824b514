#pragma once

#include "ChannelClient.h"
#include "PrivateTmp.h"
#include "ServiceProcess.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

struct NobodyRun {
    int exitCode = -1;
    QByteArray output;
};

// Starts a test program as user and group "nobody" from a copy in the private /tmp (the build
// tree may sit where "nobody" cannot reach, such as root's home).
inline void startAsNobody(QProcess& process, const QString& program, const QStringList& programArguments)
{
    const QString copy = QStringLiteral("/tmp/") + QFileInfo(program).fileName();
    if (!QFile::exists(copy)) {
        QFile::copy(program, copy);
        QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOther | QFileDevice::ReadOther);
    }
    process.setWorkingDirectory(QStringLiteral("/tmp"));
    process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                        QStringLiteral("--clear-groups"), copy}
                                                 + programArguments);
}

// Runs a test program as "nobody" (see startAsNobody) and waits for its end.
inline NobodyRun runAsNobody(const QString& program, const QStringList& programArguments, int timeoutMs = 15000)
{
    QProcess process;
    startAsNobody(process, program, programArguments);
    NobodyRun run;
    // The event loop keeps running meanwhile, so that the service's log is drained and a
    // talkative service never blocks on a full pipe.
    QDeadlineTimer deadline(lab::scaledMs(timeoutMs));
    while (!process.waitForFinished(20) && !deadline.hasExpired())
        QCoreApplication::processEvents();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(lab::scaledMs(30000));
        return run;
    }
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput() + process.readAllStandardError();
    return run;
}

// Runs the one-shot channel client as "nobody": it sends the lines as they are and waits for an
// object with `untilMessageType`, repeating the last line meanwhile when asked to.
inline UnprivilegedRun runUnprivilegedLines(int untilMessageType, const QList<QByteArray>& lines,
                                            bool repeatLast = false)
{
    QStringList arguments{(repeatLast ? QStringLiteral("+") : QString()) + QString::number(untilMessageType)};
    for (const QByteArray& line : lines)
        arguments << QString::fromUtf8(line);
    const NobodyRun nobody = runAsNobody(QStringLiteral(KAVRO_TEST_CLIENT_PATH), arguments);
    UnprivilegedRun run;
    run.exitCode = nobody.exitCode;
    if (nobody.exitCode < 0)
        return run;
    for (const QByteArray& line : nobody.output.split('\n'))
        if (!line.isEmpty())
            run.received.append(QJsonDocument::fromJson(line).object());
    return run;
}

// The same for objects, each sent as one compact line.
inline UnprivilegedRun runUnprivileged(int untilMessageType, const QList<QJsonObject>& lines)
{
    QList<QByteArray> raw;
    for (const QJsonObject& line : lines)
        raw << compact(line);
    return runUnprivilegedLines(untilMessageType, raw);
}

// What /proc tells about a running process: resident memory and open descriptors.
inline qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

inline qsizetype openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
}

} // namespace servicetest

/*
 * Runs the service program as a child whose settings, cache and data folders lie in a temporary
 * folder, and gathers its output. Settings and extra variables are meant to be in place before
 * start(), which reports success once a new socket file appears. Output is read from the process
 * in log() and kept in one buffer, which the waiting and stopping methods also fill and start()
 * empties.
 */
#include "ServiceProcess.h"

#include "StopProcess.h"
#include "TimeScale.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QSettings>
#include <csignal>
#include <sys/stat.h>

namespace lab {

namespace {

const char* const serverName = "/tmp/Kavro";

QString settingsFile(const QString& configDir)
{
    return configDir + QStringLiteral("/Kavro/Agent.conf");
}

// Flushed to the file before returning, so a service started next reads the new value.
void writeSetting(const QString& file, const QString& key, const QVariant& value)
{
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

// Gives 0 when the file cannot be examined, which start() takes as "no socket".
quint64 inode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

ServiceProcess::ServiceProcess(QString program)
    : program(std::move(program))
{
    for (const char* dir : {"config", "xdg", "cache", "data"})
        QDir(root.path()).mkpath(QLatin1String(dir));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root.filePath(QStringLiteral("xdg")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    // Fixed locale variables keep system texts in English, and the Qt logging variables go because
    // a value from the developer's shell could filter or reformat the log that tests search.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    env.remove(QStringLiteral("LANGUAGE"));
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
}

ServiceProcess::~ServiceProcess()
{
    // Runs before the members are destroyed, so the service has been stopped before its temporary
    // folder is removed.
    stop();
}

QString ServiceProcess::userSettingsPath() const
{
    return settingsFile(root.filePath(QStringLiteral("config")));
}

void ServiceProcess::setUserSetting(const QString& key, const QVariant& value)
{
    writeSetting(userSettingsPath(), key, value);
}

void ServiceProcess::setSystemSetting(const QString& key, const QVariant& value)
{
    writeSetting(settingsFile(root.filePath(QStringLiteral("xdg"))), key, value);
}

QVariant ServiceProcess::userSetting(const QString& key) const
{
    QSettings settings(userSettingsPath(), QSettings::IniFormat);
    return settings.value(key);
}

void ServiceProcess::setEnvironmentVariable(const QString& name, const QString& value)
{
    // Takes effect at the next start; a service already running keeps its environment.
    QProcessEnvironment env = process.processEnvironment();
    env.insert(name, value);
    process.setProcessEnvironment(env);
}

bool ServiceProcess::start(const QStringList& arguments, int timeoutMs)
{
    collected.clear();
    // A socket file left from before counts only once the service has made a new one.
    const QFileInfo stale(QString::fromLatin1(serverName));
    // If the old socket has inode 41, start() keeps waiting while it sees 41 or no file, and
    // succeeds once it sees, say, 57.
    const quint64 staleInode = stale.exists() ? inode(stale.absoluteFilePath()) : 0;
    process.start(program, arguments);
    if (!process.waitForStarted(scaledMs(timeoutMs)))
        return false;
    // A second full bound, separate from the one for launching: with the default 10000 ms at scale
    // 1, start() may take up to 20 s. On a timeout the service is left running until stop().
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    while (!deadline.hasExpired()) {
        if (process.state() == QProcess::NotRunning)
            return false;
        // Watch the file rather than connect: a probe that connects would be the served client.
        const quint64 current = inode(QString::fromLatin1(serverName));
        if (current != 0 && current != staleInode)
            return true;
        // Paces the loop at 20 ms at most and lets QProcess notice output or the end of the
        // service.
        process.waitForReadyRead(20);
    }
    return false;
}

bool ServiceProcess::waitForFinished(int timeoutMs)
{
    // QProcess::waitForFinished returns false for a process that has already ended, so the state
    // is checked first.
    const bool finished = process.state() == QProcess::NotRunning || process.waitForFinished(scaledMs(timeoutMs));
    log();
    return finished;
}

bool ServiceProcess::isRunning() const
{
    return process.state() != QProcess::NotRunning;
}

qint64 ServiceProcess::processId() const
{
    return process.processId();
}

int ServiceProcess::exitCode() const
{
    return process.exitCode();
}

QProcess::ExitStatus ServiceProcess::exitStatus() const
{
    return process.exitStatus();
}

void ServiceProcess::sendSignal(int signal)
{
    // Without a running process the id is 0, and kill(0, ...) would signal the test's own process
    // group.
    if (process.state() != QProcess::NotRunning)
        ::kill(static_cast<pid_t>(process.processId()), signal);
}

QByteArray ServiceProcess::log()
{
    // readAll hands out each byte only once, so the pieces are added up here.
    collected += process.readAll();
    return collected;
}

bool ServiceProcess::waitForLog(const QByteArray& text, int timeoutMs)
{
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    while (!log().contains(text)) {
        // Looks once more before giving up, since the last output may have come in after the
        // loop's check.
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return log().contains(text);
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

void ServiceProcess::stop()
{
    // Noted beforehand because the state is NotRunning after stopProcess; the log() below then
    // picks up what the service wrote while ending.
    const bool wasRunning = process.state() != QProcess::NotRunning;
    stopProcess(process);
    if (wasRunning)
        log();
}

} // namespace lab

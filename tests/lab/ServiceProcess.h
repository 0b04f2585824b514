#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace lab {

// The real agent-service as a child process with settings folders of its own (XDG config
// home, system config dir and cache under a temporary folder) and English system texts.
// Run it inside enterPrivateTmp so that its "/tmp/Kavro" is private. Its log (standard
// error, where Qt's default output goes) is collected.
class ServiceProcess {
public:
    explicit ServiceProcess(QString program);
    ~ServiceProcess();

    // Settings in the service's user scope (what QSettings() reads in the service) and in the
    // system scope (/etc/xdg-like), as "group/key".
    void setUserSetting(const QString& key, const QVariant& value);
    void setSystemSetting(const QString& key, const QVariant& value);
    QVariant userSetting(const QString& key) const;
    QString userSettingsPath() const;
    // An extra variable in the environment the service starts with (set before start).
    void setEnvironmentVariable(const QString& name, const QString& value);

    // Starts the service and waits until it accepts connections on "/tmp/Kavro" (or ends).
    bool start(const QStringList& arguments = {QStringLiteral("--debug")}, int timeoutMs = 10000);
    bool waitForFinished(int timeoutMs = 10000);
    bool isRunning() const;
    qint64 processId() const { return process.processId(); }
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;

    QByteArray log();
    // Waits until the log holds the text.
    bool waitForLog(const QByteArray& text, int timeoutMs = 5000);
    void stop();

private:
    QString program;
    QTemporaryDir root;
    QProcess process;
    QByteArray collected;
};

} // namespace lab

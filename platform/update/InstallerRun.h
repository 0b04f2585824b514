#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class QSocketNotifier;

// Runs the system installer so that it outlives the service that starts it: the package's own
// scripts stop and start the service, which must not take the installer down with it. Where
// systemd is the init system the installer runs as a transient unit of its own (systemd-run);
// elsewhere in a session of its own. A small watcher process, also outside the service's
// process group, waits for it, removes the package file and reports the exit status to this
// object for as long as the service is there to hear it.
class InstallerRun : public QObject {
    Q_OBJECT
public:
    // Reported when the installer's outcome cannot be known (the watcher went away).
    static constexpr int UnknownExit = -1;

    explicit InstallerRun(QObject* parent = nullptr);
    // Stops listening only; the installer and its watcher go on.
    ~InstallerRun() override;

    // Starts program with arguments; packagePath is removed once the installer has ended.
    bool start(const QString& program, const QStringList& arguments, const QString& packagePath);

    // Whether systemd manages this system (its runtime folder exists, as sd_booted() tests).
    static bool systemdIsInit();

signals:
    // The installer's exit status, 128 + signal number when a signal ended it, or UnknownExit.
    void finished(int exitCode);

private:
    void onStatusReadable();
    void release();

    int statusFd = -1;
    pid_t watcherPid = -1;
    QSocketNotifier* notifier = nullptr;
};

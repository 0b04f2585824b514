#pragma once

#include <QString>

// What the agent sees of systemd, for one test inside its private mount namespace: the runtime
// folder /run/systemd/system that tells systemd is the init system, a "systemd-run" that starts
// a command in a transient unit (a control group of its own, "--wait" and ExecStopPost honoured)
// and the agent's own unit as a control group that is stopped the way systemd stops a unit
// without KillMode: every process in it is killed. Undone when the object goes.
class ServiceManagerStandIn {
public:
    ServiceManagerStandIn() = default;
    ~ServiceManagerStandIn();
    ServiceManagerStandIn(const ServiceManagerStandIn&) = delete;
    ServiceManagerStandIn& operator=(const ServiceManagerStandIn&) = delete;

    // workDir holds the stand-in's script. False with a reason in *error when cgroup v2 or the
    // mounts are not available.
    bool install(const QString& workDir, QString* error);

    // Runs start() with this process inside the unit's control group, so that what it starts
    // (the service) belongs to the unit; this process leaves it again afterwards.
    template <class Start>
    bool startInUnit(Start start)
    {
        if (!moveSelfTo(unitGroup))
            return false;
        const bool started = start();
        return moveSelfTo(originalGroup) && started;
    }

    // Kills every process of the unit's control group.
    bool stopUnit();
    // Lines of the command lines systemd-run was called with.
    QStringList systemdRunCalls() const;

private:
    bool moveSelfTo(const QString& group);
    void killAndRemove(const QString& group);

    QString root;          // control group of this test: unit/ and transient-*/ below it
    QString unitGroup;
    QString originalGroup;
    QString callsFile;
    QString cgroupMount;   // mounted here when the namespace had none
    bool runtimeMounted = false;
    bool programMounted = false;
};

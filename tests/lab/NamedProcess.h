#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace lab {

// Runs a copy of "sleep" under a chosen program name, so that process lookups by command name
// (at most 15 characters on Linux) can find it; the process is killed when this is destroyed.
class NamedProcess {
public:
    NamedProcess() = default;
    ~NamedProcess();

    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    // False with a warning when the copy or the start fails.
    bool start(const QString& name);
    void stop();

private:
    QTemporaryDir dir;
    QProcess process;
};

} // namespace lab

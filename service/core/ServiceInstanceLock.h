#pragma once

#include "FileDescriptor.h"

#include <QString>

// Makes this process the only running service: an exclusive lock on the service's state folder,
// held until the process ends. The descriptor is close-on-exec, so the programs the service runs
// never keep the lock after it.
class ServiceInstanceLock {
public:
    enum class Result { Acquired, HeldByAnother, Failed };

    // A lock still held this long after the start is another service's. A run that has just been
    // killed may keep it a moment longer: until the kernel has closed its descriptors.
    static constexpr int WaitForPreviousRunMs = 5000;

    // Creates the folder (mode 0700) when missing; waits up to waitMs for a lock held elsewhere.
    // On Failed, *error says why.
    Result acquire(const QString& folder, QString* error, int waitMs = WaitForPreviousRunMs);

private:
    FileDescriptor lockedFolder;
};

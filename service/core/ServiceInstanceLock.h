#pragma once

#include "FileDescriptor.h"

#include <QString>

// Makes this process the only running service: an exclusive lock on the service's state folder,
// held until the process ends. The descriptor is close-on-exec, so the programs the service runs
// never keep the lock after it.
class ServiceInstanceLock {
public:
    enum class Result { Acquired, HeldByAnother, Failed };

    // Creates the folder (mode 0700) when missing. On Failed, *error says why.
    Result acquire(const QString& folder, QString* error);

private:
    FileDescriptor lockedFolder;
};

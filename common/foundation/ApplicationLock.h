#pragma once

#include "FileDescriptor.h"

// Single-instance lock of the client: an exclusive flock on the client's own executable,
// held until the object is destroyed.
class ApplicationLock {
public:
    // Throws std::runtime_error when the lock cannot be taken (another client holds it).
    void lock();

private:
    FileDescriptor descriptor{-1};
};

#include "FileDescriptor.h"

#include <stdexcept>
#include <unistd.h>
#include <utility>

FileDescriptor::FileDescriptor(int descriptor) noexcept : descriptor(descriptor) {}

FileDescriptor::~FileDescriptor()
{
    close();
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1))
{
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        close();
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

int FileDescriptor::get() const
{
    if (descriptor == -1)
        throw std::runtime_error("FileDescriptor cannot have the value -1.");
    return descriptor;
}

void FileDescriptor::close() noexcept
{
    if (descriptor == -1)
        return;
    // On Linux the descriptor is released even when close() reports an error, so it is
    // never retried (a retry could close a descriptor another thread just opened).
    ::close(descriptor);
    descriptor = -1;
}

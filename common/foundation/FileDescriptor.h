#pragma once

// Sole owner of one POSIX descriptor; -1 means none. Closes it on destruction.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor = -1) noexcept;
    ~FileDescriptor();

    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;

    // The descriptor for use; throws std::runtime_error while holding -1.
    int get() const;
    bool isValid() const noexcept { return descriptor != -1; }

    // Closes the held descriptor (if any); afterwards holds -1.
    void close() noexcept;

private:
    int descriptor = -1;
};

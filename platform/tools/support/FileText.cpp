/*
 * Reads and writes whole files with plain system calls, retrying reads and writes that a signal
 * interrupts. Both writers share writeAll and flush before they report success; one builds the
 * content in a second file and renames it, the other works on the existing file.
 */
#include "FileText.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tools {

namespace {

bool writeAll(int descriptor, const std::string& content)
{
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = ::write(descriptor, content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part of the data, so the next one starts where this one stopped.
        written += static_cast<std::size_t>(count);
    }
    return true;
}

} // namespace

std::optional<std::string> readFileText(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(descriptor);
            return std::nullopt;
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return content;
}

bool writeFileAtomically(const std::string& path, const std::string& content, unsigned int mode)
{
    const std::string temporary = path + ".tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (descriptor < 0)
        return false;
    // The umask may have narrowed the mode given to open, and an old temporary file keeps its own,
    // so fchmod sets it. The flush comes before the rename so that the new name never refers to
    // unwritten content.
    const bool written = ::fchmod(descriptor, mode) == 0 && writeAll(descriptor, content) && ::fsync(descriptor) == 0;
    const bool closed = ::close(descriptor) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool rewriteFileInPlace(const std::string& path, const std::string& content)
{
    // There is no O_CREAT here: a missing file is a failure.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool written = writeAll(descriptor, content) && ::fsync(descriptor) == 0;
    return ::close(descriptor) == 0 && written;
}

bool makeDirectories(const std::string& path, unsigned int mode)
{
    // For "/a/b" this creates "/a" and then "/a/b"; starting at 1 skips the root slash, and npos
    // makes the last part the whole path.
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
    // directory.
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace tools

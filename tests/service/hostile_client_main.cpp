// A misbehaving client of the service's socket for runs as an unprivileged user (setpriv):
//   long-line BYTES     sends that many bytes without a line feed
//   never-read COUNT    sends COUNT requests that each get a reply, and never reads
//   reconnect COUNT     COUNT times: connects, reads until served or refused, closes at once
//   squat-folder|squat-file|squat-link SECONDS
//                       for SECONDS keeps creating that at the socket's name and removing it again
// Prints one summary line. Exit status 0 when the service behaved as a sound server must (closed
// the first two connections, accepted every reconnect), 1 when not, 2 on a usage or set-up error.

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* socketPath = "/tmp/Kavro";
constexpr int replyTimeoutMs = 5000;

int connectToService()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        std::exit(2);
    }
    return fd;
}

// Writes everything; false once the service has closed the connection.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// Waits for the service to end the connection, dropping whatever it still sends.
bool closedByService(int fd)
{
    char buffer[65536];
    for (;;) {
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, replyTimeoutMs) != 1)
            return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return true;
    }
}

int longLine(long long bytes)
{
    const int fd = connectToService();
    const std::string chunk(65536, 'x');
    long long sent = 0;
    bool open = true;
    while (open && sent < bytes) {
        const size_t size = size_t(std::min<long long>(bytes - sent, (long long)chunk.size()));
        open = writeAll(fd, chunk.data(), size);
        if (open)
            sent += (long long)size;
    }
    const bool closed = !open || closedByService(fd);
    std::printf("sent %lld of %lld bytes, %s\n", sent, bytes, closed ? "closed by the service" : "still open");
    ::close(fd);
    return closed ? 0 : 1;
}

int neverRead(long long count)
{
    const int fd = connectToService();
    std::string batch;
    for (int i = 0; i < 1024; ++i)
        batch += "{\"message_type\":9}\n";
    long long sent = 0;
    bool open = true;
    while (open && sent < count) {
        open = writeAll(fd, batch.data(), batch.size());
        if (open)
            sent += 1024;
    }
    // Without reading, the end shows as a failing write: keep writing a little to see it.
    for (int i = 0; open && i < 64; ++i) {
        pollfd descriptor{fd, POLLOUT, 0};
        if (::poll(&descriptor, 1, replyTimeoutMs) != 1)
            break;
        open = writeAll(fd, batch.data(), batch.size());
    }
    std::printf("sent %lld requests, %s\n", sent, open ? "still open" : "closed by the service");
    ::close(fd);
    return open ? 1 : 0;
}

// Reads lines until one holds the served client's last opening message or the refusal.
enum class Outcome { Served, Refused, Nothing };

Outcome readOpening(int fd)
{
    std::string received;
    char buffer[4096];
    for (;;) {
        if (received.find("\"device_state\"") != std::string::npos)
            return Outcome::Served;
        if (received.find("\"isRunning\"") != std::string::npos)
            return Outcome::Refused;
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, replyTimeoutMs) != 1)
            return Outcome::Nothing;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return Outcome::Nothing;
        received.append(buffer, size_t(got));
    }
}

int reconnect(long long count)
{
    long long served = 0;
    long long refused = 0;
    for (long long i = 0; i < count; ++i) {
        const int fd = connectToService();
        const Outcome outcome = readOpening(fd);
        served += outcome == Outcome::Served;
        refused += outcome == Outcome::Refused;
        ::close(fd);
    }
    std::printf("served %lld, refused %lld of %lld\n", served, refused, count);
    return served == count ? 0 : 1;
}

// Races the service for its socket's name: whenever the name is free, takes it with a folder
// (holding a file, so it cannot simply be renamed over), a file or a link, and frees it again.
int squat(const std::string& kind, long long seconds)
{
    const std::string inner = std::string(socketPath) + "/inner";
    const std::time_t end = std::time(nullptr) + seconds;
    long long taken = 0;
    while (std::time(nullptr) < end) {
        for (int i = 0; i < 1000; ++i) {
            if (kind == "folder") {
                if (::mkdir(socketPath, 0755) == 0) {
                    ++taken;
                    const int fd = ::open(inner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd >= 0)
                        ::close(fd);
                    ::unlink(inner.c_str());
                    ::rmdir(socketPath);
                }
            } else if (kind == "file") {
                const int fd = ::open(socketPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    ++taken;
                    ::close(fd);
                    ::unlink(socketPath);
                }
            } else if (::symlink("/etc/passwd", socketPath) == 0) {
                ++taken;
                ::unlink(socketPath);
            }
        }
    }
    std::printf("took the name %lld times\n", taken);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s long-line|never-read|reconnect|squat-folder|squat-file|squat-link NUMBER\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const long long number = std::atoll(argv[2]);
    if (mode == "long-line")
        return longLine(number);
    if (mode == "never-read")
        return neverRead(number);
    if (mode == "reconnect")
        return reconnect(number);
    if (mode == "squat-folder" || mode == "squat-file" || mode == "squat-link")
        return squat(mode.substr(6), number);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

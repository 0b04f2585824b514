/*
 * Measures what a tunnel carries by running TCP streams between the calling thread's network
 * namespace and a listener in the UTM namespace. measure() sets up the connections, brackets each
 * interval with CPU, core and UDP counter readings, and hands the sockets to transfer() or
 * transferAll(), which move the data. Under full load a ping thread runs beside the single upload,
 * and four-stream rounds follow. Both ends of each stream live in this process, so its own CPU use
 * is watched along with the client's and the peer's.
 */
#include "throughput.h"

#include "cpu_usage.h"

#include <QEventLoop>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr uint16_t kPort = 5201;
// The streams' congestion control: the default of Linux and macOS alike, so that a host that made
// another one its default (BBR, which keeps sending into loss) does not change what is measured.
constexpr char kCongestionControl[] = "cubic";

void useCongestionControl(int socket)
{
    // The length leaves out the terminating NUL. A refusal is not fatal: the run goes on with the
    // system's algorithm, and the warning appears once however many sockets are opened.
    if (::setsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, kCongestionControl, sizeof kCongestionControl - 1) != 0) {
        static std::once_flag warned;
        std::call_once(warned, [] { std::perror("the streams keep the system's congestion control: TCP_CONGESTION cubic"); });
    }
}

// The UDP counters of a namespace: datagrams received and those dropped for a full receive buffer.
struct UdpCounters {
    // Both are running totals of the namespace, so only the difference of two readings says
    // something about an interval.
    double received = 0;
    double dropped = 0;
};

UdpCounters udpCounters(const QString &netns)
{
    // The file holds two "Udp: " lines, the column names and then their values, so the first match
    // fills names and the next fills values; equal indexes belong together. If the command gives
    // nothing, both counters stay 0.
    const QStringList lines = lab::commandOutput("ip", {"netns", "exec", netns, "cat", "/proc/net/snmp"}).split('\n');
    QStringList names, values;
    for (const QString &line : lines) {
        if (!line.startsWith("Udp: "))
            continue;
        (names.isEmpty() ? names : values) = line.split(' ', Qt::SkipEmptyParts);
    }
    UdpCounters counters;
    for (qsizetype i = 0; i < std::min(names.size(), values.size()); ++i) {
        if (names[i] == "InDatagrams")
            counters.received = values[i].toDouble();
        else if (names[i] == "RcvbufErrors")
            counters.dropped = values[i].toDouble();
    }
    return counters;
}

sockaddr_in ipv4(const QString &address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
    return a;
}

struct Moved {
    uint64_t bytes = 0;
    // The time that really passed, which can differ from the requested one: recv() may return past
    // the deadline, or the stream may end early.
    double seconds = 0;
};

// Sends as fast as it can for the duration; the receiver counts what arrived.
Moved transfer(int sender, int receiver, double seconds)
{
    std::atomic<bool> stop{false};
    std::thread sending([&] {
        std::vector<char> chunk(128 * 1024, 'x');
        while (!stop && ::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        ::shutdown(sender, SHUT_WR);
    });
    std::vector<char> buffer(256 * 1024);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t received = 0;
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received += uint64_t(n);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    // The sender may be blocked in send() on full buffers and would then never see stop. Draining
    // lets it return, leave its loop and shut down its side, which ends this loop with a 0 from
    // recv(). Without it the join could hang. These bytes come after the clock was read and are
    // not counted.
    while (::recv(receiver, buffer.data(), buffer.size(), 0) > 0) {
    }
    sending.join();
    return {received, elapsed};
}

// Several streams at once, each from its sender to its receiver; the bytes of all.
Moved transferAll(const std::vector<std::pair<int, int>> &streams, double seconds)
{
    // Sized before the threads start: each writes only its own element, and the vector never
    // reallocates under them.
    std::vector<Moved> moved(streams.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < streams.size(); ++i)
        threads.emplace_back([&, i] { moved[i] = transfer(streams[i].first, streams[i].second, seconds); });
    Moved all;
    for (size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        all.bytes += moved[i].bytes;
        // The rate of all streams is the total bytes over the longest stream's time.
        all.seconds = std::max(all.seconds, moved[i].seconds);
    }
    return all;
}

// Pings every 20 ms through the path for about the given seconds (lost: no reply within 1 s).
struct PingResult {
    double p99 = -1;         // of all pings, a lost one counting as the longest (1000 ms)
    double p99Answered = -1; // of the answered ones only: the queue they waited in
    double lostPercent = 0;
};

PingResult pingUnderLoad(const QString &address, double seconds)
{
    // 50 pings a second for 80% of the interval, so that they end while the stream still loads the
    // path: 5 s gives 200 pings, sent over about 4 s.
    const int count = std::max(10, int(seconds * 50 * 0.8));
    const QByteArray command = QStringLiteral("ping -n -i 0.02 -W 1 -c %1 %2 2>/dev/null").arg(count).arg(address).toLatin1();
    FILE *output = ::popen(command.constData(), "r");
    if (!output)
        return {};
    std::vector<double> times;
    char line[512];
    while (std::fgets(line, sizeof line, output)) {
        if (const char *at = std::strstr(line, "time="))
            times.push_back(std::atof(at + 5));
    }
    ::pclose(output);
    // Must come before percentile99, which cannot index an empty list.
    if (times.empty())
        return {1000, -1, 100}; // not one answer
    const auto percentile99 = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        // With 200 values this is index 198, the second largest.
        return values[std::min(values.size() - 1, size_t(double(values.size()) * 0.99))];
    };
    PingResult result;
    result.p99Answered = percentile99(times);
    const int lost = std::max(0, count - int(times.size()));
    result.lostPercent = 100.0 * lost / count;
    // Lost pings join as 1000 ms each: of 200 pings, one lost leaves the p99 at the longest
    // answered time, two lost make it 1000.
    times.insert(times.end(), size_t(lost), 1000.0);
    result.p99 = percentile99(times);
    return result;
}

}  // namespace

Rates measure(const lab::NetnsPair &pair, const QString &address, double seconds, const Watched &watched, Load load)
{
    Rates rates;
    const std::vector<qint64> watchedPids{watched.client, watched.peer, qint64(::getpid())};
    const auto cpu = [&] { return watched.client > 0 ? cpuSeconds(watched.client) : 0; };
    const int listener = lab::socketInNamespace(pair.utm, SOCK_STREAM);
    // Every call binds the same port, and a download leaves its closed connection lingering on the
    // listener's side, which would otherwise make the next bind fail.
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Accepted sockets inherit this from the listener, and they are the senders in the download.
    useCongestionControl(listener);
    const sockaddr_in server = ipv4(address, kPort);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0
        || ::listen(listener, 8) != 0) {
        std::fprintf(stderr, "cannot listen on %s\n", qPrintable(address));
        if (listener >= 0)
            ::close(listener);
        return rates;
    }
    for (bool upload : {true, false}) {
        const int outgoing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        useCongestionControl(outgoing);
        // The kernel completes the connection from the listen backlog, so one thread can connect
        // first and accept afterwards.
        if (::connect(outgoing, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
            std::perror("connect");
            ::close(outgoing);
            break;
        }
        const int incoming = ::accept(listener, nullptr, nullptr);
        const UdpCounters peerBefore = udpCounters(pair.utm);
        const double cpuBefore = cpu();
        const CoreSnapshot coresBefore = CoreSnapshot::take(watchedPids);
        PingResult pings;
        std::thread pinging;
        if (load == Load::Full && upload)
            pinging = std::thread([&] { pings = pingUnderLoad(address, seconds); });
        const Moved moved = upload ? transfer(outgoing, incoming, seconds) : transfer(incoming, outgoing, seconds);
        // Read before waiting for the pings, whose last replies may come after the stream has
        // ended. 2 CPU seconds over 4 GB give 0.5.
        const double cpuUsed = cpu() - cpuBefore;
        (upload ? rates.oneUp : rates.oneDown) = CoreSnapshot::take(watchedPids).since(coresBefore);
        if (pinging.joinable()) {
            pinging.join();
            rates.p99RttMs = pings.p99;
            rates.p99AnsweredRttMs = pings.p99Answered;
            rates.pingLostPercent = pings.lostPercent;
        }
        if (upload) {
            const UdpCounters peerAfter = udpCounters(pair.utm);
            // Dropped datagrams are not among the received ones, so both are added: 900 received
            // and 100 dropped make 10%.
            const double arrived = peerAfter.received - peerBefore.received + peerAfter.dropped - peerBefore.dropped;
            rates.peerDropPercent = arrived > 0 ? 100 * (peerAfter.dropped - peerBefore.dropped) / arrived : 0;
        }
        (upload ? rates.upload : rates.download) = moved.seconds > 0 ? double(moved.bytes) / moved.seconds / 1e6 : 0;
        (upload ? rates.uploadCpu : rates.downloadCpu) = moved.bytes ? cpuUsed / (double(moved.bytes) / 1e9) : 0;
        ::close(outgoing);
        ::close(incoming);
    }
    for (bool upload : {true, false}) {
        if (load != Load::Full)
            break;
        std::vector<std::pair<int, int>> streams;
        for (int i = 0; i < 4; ++i) {
            const int outgoing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            useCongestionControl(outgoing);
            if (::connect(outgoing, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
                ::close(outgoing);
                break;
            }
            const int incoming = ::accept(listener, nullptr, nullptr);
            // The sender comes first in each pair, as transferAll() expects.
            streams.push_back(upload ? std::pair{outgoing, incoming} : std::pair{incoming, outgoing});
        }
        const CoreSnapshot coresBefore = CoreSnapshot::take(watchedPids);
        // With fewer than four connections nothing is transferred and this direction's rate stays
        // 0.
        const Moved moved = streams.size() == 4 ? transferAll(streams, seconds) : Moved{};
        (upload ? rates.fourUp : rates.fourDown) = CoreSnapshot::take(watchedPids).since(coresBefore);
        (upload ? rates.fourUpload : rates.fourDownload) = moved.seconds > 0 ? double(moved.bytes) / moved.seconds / 1e6 : 0;
        for (const auto &[a, b] : streams) {
            ::close(a);
            ::close(b);
        }
    }
    ::close(listener);
    return rates;
}

Rates measureWhileServingEvents(const lab::NetnsPair &pair, const QString &address, double seconds,
                                const Watched &watched, Load load)
{
    Rates rates;
    QEventLoop loop;
    // The new thread starts in the calling thread's network namespace, so its outgoing sockets
    // take the same path.
    std::thread measuring([&] {
        rates = measure(pair, address, seconds, watched, load);
        // Queued: delivered even when the loop has not started yet.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // Only after the join is rates certain to be complete and the loop free to be destroyed.
    measuring.join();
    return rates;
}

bool sh(const QString &program, const QStringList &arguments)
{
    QByteArray output;
    if (lab::run(program, arguments, &output))
        return true;
    std::fprintf(stderr, "%s %s: %s\n", qPrintable(program), qPrintable(arguments.join(' ')), output.constData());
    return false;
}

bool waitUntilReachable(const QString &address)
{
    // The first ping may be spent on the handshake, hence a second, more patient one. A failed
    // first attempt is still printed to standard error, even when the second succeeds.
    return sh("ping", {"-c", "1", "-W", "2", address}) || sh("ping", {"-c", "1", "-W", "5", address});
}

}  // namespace bench

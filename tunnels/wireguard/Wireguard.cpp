#include "Wireguard.h"

#include "DeviceWriteLanes.h"
#include "PacketBatch.h"
#include "ReceiveCoalescing.h"
#include "ScratchPages.h"
#include "TunOffload.h"
#include "UdpBatch.h"

#include <QLoggingCategory>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(kavroWireguard, "kavroWireguard", QtDebugMsg)

namespace wireguard {

namespace {

// Room for the largest datagram or packet the engine handles, plus its own overhead.
constexpr std::size_t EngineBufferSize = 65600;
// The least time between two ticks that failed: an engine that cannot act on a due timer (no
// room, no randomness) is not asked again at once.
constexpr int FailedTickRetryMs = 100;
// The device's queues: the kernel spreads flows over them and each has its own reader, so that
// several uploading flows are read, sealed and sent on several cores. Half the cores at most (the
// other direction and the peer's side want theirs), and no more than the engine seals at once.
std::size_t deviceQueues()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, WGENGINE_SEALING_CALLERS);
}
// A device read carries at most 64 KiB: this many packets of the smallest sensible segment size.
constexpr std::size_t PacketsPerRead = 256;
// Datagrams opened together (on several cores when there are many), whose packets then go to
// the device together.
constexpr std::size_t DatagramsPerBatch = 256;
// Threads reading each device queue in turn: while one seals and sends what it read, the other
// reads the next frame, so one uploading flow is read, sealed and sent on two cores, in order.
// More readers measured slower (each hand-over costs a wake-up and the cache of another core).
std::size_t readersPerQueue()
{
    return std::thread::hardware_concurrency() > 1 ? 2 : 1;
}
// A flush carrying at least this much goes to the device write lanes: enough that its write
// costs more than waking a lane. Runs of acknowledgements (an upload's) stay far below it and
// are written at once, as their sender on the other side of the device is clocked by them.
constexpr std::size_t LaneRunBytes = 4096;
// How long a reader waits after a burst of traffic before it hands the pages the burst made
// resident back to the kernel. Lone packets (pings, keep-alives) touch a fixed few pages and
// start no such wait, so an idle tunnel gains no wake-ups.
constexpr int IdleReleaseMs = 1000;

// SIGUSR1 only has to interrupt a blocked call; the worker then looks at its stop flag.
void onWakeSignal(int) {}

std::size_t heldBytes(platform::PacketBatch const& held)
{
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < held.size(); ++index)
        bytes += held[index].size;
    return bytes;
}

bool isNetworkError(int error)
{
    switch (error) {
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

// Wipes the private key's text before the engine frees it.
void freeSecretKeyText(char* text)
{
    OPENSSL_cleanse(text, std::strlen(text));
    wgengine_free_key_text(text);
}

} // namespace

Wireguard::Wireguard(X25519Key const& clientSecret, X25519Key const& serverPublic, unsigned int serverIPv4,
                     unsigned short serverPort, unsigned int clientIPv4, QString const& dns, QString const& dnsSuffix)
    : Tunnel(clientIPv4, Tunnel::Mode::Batched, deviceQueues())
    , routes(*this, serverIPv4)
    , dnsConfig(dns, dnsSuffix)
{
    qCDebug(kavroWireguard) << "Wireguard::Wireguard";
    prepareSignals();
    createEngineTunnel(clientSecret, serverPublic);
    openUdpSocket(serverIPv4, serverPort);
    timerMoved = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!timerMoved.isValid())
        throw std::runtime_error("Failed to create the timer event for Wireguard.");
    wgengine_set_timer_listener(engineTunnel.get(), &Wireguard::onTimerMoved, this);
    wgengine_set_session_listener(engineTunnel.get(), &Wireguard::onSessionStarted, this);

    qCDebug(kavroWireguard) << "Device queues:" << queueCount();
    keepAliveThread = std::make_unique<InterruptibleThread>(&Wireguard::keepAliveThreadFunction, this,
                                                            &Wireguard::raiseNetworkError, kavroWireguard);
    udpReaderThread = std::make_unique<InterruptibleThread>(&Wireguard::udpSocketReadThreadFunction, this,
                                                            &Wireguard::raiseNetworkError, kavroWireguard);
    startDeviceReaders();
}

Wireguard::~Wireguard()
{
    qCDebug(kavroWireguard) << "Wireguard::~Wireguard";
    // Workers first, in the reverse order of their start; everything they use is released after.
    stopDeviceReaders();
    udpReaderThread.reset();
    keepAliveThread.reset();
    wgengine_set_timer_listener(engineTunnel.get(), nullptr, nullptr);
    wgengine_set_session_listener(engineTunnel.get(), nullptr, nullptr);
}

void Wireguard::startDeviceReaders()
{
    for (std::size_t queue = 0; queue < queueCount(); ++queue)
        queueTurns.push_back(std::make_unique<platform::QueueTurns>());
    try {
        utunReaderThread = std::make_unique<InterruptibleThread>(&Wireguard::utunReadThreadFunction, this,
                                                                 &Wireguard::raiseNetworkError, kavroWireguard);
        for (std::size_t queue = 0; queue < queueCount(); ++queue) {
            for (std::size_t reader = queue == 0 ? 1 : 0; reader < readersPerQueue(); ++reader) {
                queueReaderThreads.push_back(std::make_unique<InterruptibleThread>(
                    [this, queue](std::atomic<bool>& stop) { readDeviceQueue(stop, queue); },
                    [this] { raiseNetworkError(); }, kavroWireguard));
            }
        }
    } catch (...) {
        stopDeviceReaders();
        throw;
    }
}

std::uint64_t Wireguard::overlappedDeviceReads() const
{
    std::uint64_t reads = 0;
    for (auto const& turns : queueTurns)
        reads += turns->overlappedReads();
    return reads;
}

void Wireguard::stopDeviceReaders()
{
    for (auto const& reader : queueReaderThreads)
        reader->stop.store(true);
    if (utunReaderThread)
        utunReaderThread->stop.store(true);
    for (auto const& turns : queueTurns)
        turns->wakeAll();
    queueReaderThreads.clear();
    utunReaderThread.reset();
}

void Wireguard::createEngineTunnel(X25519Key const& clientSecret, X25519Key const& serverPublic)
{
    char* clientText = wgengine_key_to_base64(clientSecret);
    if (clientText == nullptr)
        throw std::runtime_error("Unable to convert client secret key to base64");
    char* serverText = wgengine_key_to_base64(serverPublic);
    if (serverText == nullptr) {
        freeSecretKeyText(clientText);
        throw std::runtime_error("Unable to convert server public key to base64");
    }
    engineTunnel.reset(wgengine_tunnel_new(clientText, serverText, nullptr, PersistentKeepaliveSeconds, 0));
    freeSecretKeyText(clientText);
    wgengine_free_key_text(serverText);
    if (!engineTunnel)
        throw std::runtime_error("Error creating Wireguard tunnel.");
    qCDebug(kavroWireguard) << "Wireguard tunnel created.";
}

void Wireguard::openUdpSocket(unsigned int serverIPv4, unsigned short serverPort)
{
    udpSocket = FileDescriptor(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!udpSocket.isValid())
        throw std::runtime_error("Failed to create UDP socket for Wireguard.");
    int const flags = ::fcntl(udpSocket.get(), F_GETFD);
    if (flags == -1 || ::fcntl(udpSocket.get(), F_SETFD, flags | FD_CLOEXEC) == -1)
        throw std::runtime_error("Failed to set O_CLOEXEC for UDP socket for Wireguard.");
    qCDebug(kavroWireguard) << "Created UDP socket for Wireguard.";

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(serverPort);
    server.sin_addr.s_addr = htonl(serverIPv4);
    if (::connect(udpSocket.get(), reinterpret_cast<sockaddr const*>(&server), sizeof server) == -1)
        throw std::runtime_error("Failed to call connect for UDP socket for Wireguard.");
    qCDebug(kavroWireguard) << "connect is sucessfully called for UDP socket for Wireguard.";
    platform::UdpSocketSetup const setup = platform::prepareUdpSocket(udpSocket.get());
    qCDebug(kavroWireguard).noquote() << QStringLiteral("UDP socket buffers %1/%2 bytes, coalesced receive %3, device offloads 0x%4")
                                             .arg(setup.receiveBuffer)
                                             .arg(setup.sendBuffer)
                                             .arg(setup.receiveCoalescing ? "on" : "off")
                                             .arg(offloads(), 0, 16);
}

void Wireguard::prepareSignals()
{
    InterruptibleThread::prepareSignals(onWakeSignal, kavroWireguard());
}

void Wireguard::prepareThread()
{
    InterruptibleThread::prepareThread(kavroWireguard());
}

bool Wireguard::setRoutes(QList<std::pair<QHostAddress, int>> const& newRoutes)
{
    qCDebug(kavroWireguard) << "Wireguard::setRoutes";
    return routes.setRoutes(newRoutes);
}

int Wireguard::getState()
{
    if (networkError.load())
        return TunnelState::NetworkError;
    long long const sinceHandshake = getWireguardStat().time_since_last_handshake;
    if (sinceHandshake == -1)
        return TunnelState::Down;
    return sinceHandshake < WGENGINE_REJECT_AFTER_SECONDS ? TunnelState::Up : TunnelState::NetworkError;
}

WireguardStats Wireguard::getWireguardStat()
{
    return wgengine_stats(engineTunnel.get());
}

void Wireguard::raiseNetworkError()
{
    networkError.store(true);
}

void Wireguard::setHandshakeListener(std::function<void()> listener)
{
    std::lock_guard const lock(handshakeListenerMutex);
    handshakeListener = std::move(listener);
}

void Wireguard::onSessionStarted(void* self)
{
    Wireguard* const session = static_cast<Wireguard*>(self);
    std::lock_guard const lock(session->handshakeListenerMutex);
    if (session->handshakeListener)
        session->handshakeListener();
}

void Wireguard::onTimerMoved(void* self)
{
    std::uint64_t const one = 1;
    // A full counter (never reached) already wakes the worker; nothing else can fail here.
    [[maybe_unused]] ssize_t const written = ::write(static_cast<Wireguard*>(self)->timerMoved.get(), &one, sizeof one);
}

void Wireguard::reportSendError(int error)
{
    if (isNetworkError(error)) {
        if (!networkError.exchange(true))
            qCWarning(kavroWireguard).noquote() << "Network error on UDP packet send: " + QString::number(error);
    } else {
        qCDebug(kavroWireguard).noquote() << "Ignoring error from UDP packet send: " + QString::number(error);
    }
}

void Wireguard::processWireguardData(WireguardResult const& result, unsigned char const* data)
{
    switch (result.op) {
    case WIREGUARD_DONE:
    case WIREGUARD_ERROR:
        return;
    case WRITE_TO_NETWORK: {
        ssize_t const sent = ::send(udpSocket.get(), data, result.size, MSG_NOSIGNAL);
        if (sent < 0) {
            reportSendError(errno);
        } else if (static_cast<std::uint64_t>(sent) != result.size) {
            throw std::runtime_error("Sent truncated packet: " + std::to_string(sent) + " != " +
                                     std::to_string(result.size) + ".");
        }
        return;
    }
    case WRITE_TO_TUNNEL_IPV4:
    case WRITE_TO_TUNNEL_IPV6:
        writeData(data, result.size);
        return;
    default:
        throw std::runtime_error("Unknown Wireguard result op " + std::to_string(result.op));
    }
}

void Wireguard::keepAliveThreadFunction(std::atomic<bool>& stop)
{
    prepareThread();
    qCDebug(kavroWireguard) << "Keep-alive thread is started";
    // Handshakes and keep-alives use its first bytes only: not zero-filled, so that the rest
    // never becomes resident.
    auto const output = std::make_unique_for_overwrite<unsigned char[]>(EngineBufferSize);

    processWireguardData(wgengine_force_handshake(engineTunnel.get(), output.get(), EngineBufferSize), output.get());
    // Sleeps until the engine's next timer is due (a persistent keep-alive, a handshake retry, a
    // rekey) rather than ticking on a fixed beat: an idle tunnel then wakes every 30 s, not ten
    // times a second. Traffic that brings a timer forward wakes the worker through timerMoved.
    while (!stop.load()) {
        WireguardResult const result = wgengine_tick(engineTunnel.get(), output.get(), EngineBufferSize);
        processWireguardData(result, output.get());
        std::int64_t wait = wgengine_next_tick_ms(engineTunnel.get());
        if (result.op == WIREGUARD_ERROR && wait >= 0 && wait < FailedTickRetryMs)
            wait = FailedTickRetryMs;
        pollfd moved{timerMoved.get(), POLLIN, 0};
        int const ready = ::poll(&moved, 1, static_cast<int>(std::min<std::int64_t>(wait, INT_MAX)));
        if (ready == -1 && errno != EINTR) {
            qCCritical(kavroWireguard).noquote() << "poll error. errno = " + QString::number(errno);
            raiseNetworkError();
            break;
        }
        if (ready > 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t const drained = ::read(timerMoved.get(), &count, sizeof count);
        }
    }
    qCDebug(kavroWireguard) << "Keep-alive thread is stopped";
}

void Wireguard::udpSocketReadThreadFunction(std::atomic<bool>& stop)
{
    prepareThread();
    platform::UdpBatchReceiver receiver(udpSocket.get());
    platform::PacketBatch datagrams(0, 0);
    ReceiveCoalescing coalescing(DatagramsPerBatch, PacketSlotSize + WGENGINE_TRANSPORT_OVERHEAD);
    // Runs of data go to the device on write lanes beside this thread (one flow always on one
    // lane, each lane in order), so that the kernel's receiving stack, which runs inside the
    // write, is spread over cores: runs of several flows always, one flow's run while this thread
    // falls behind (its last receive came back full), where the write then overlaps with the
    // next receive and opening. Otherwise one flow's run, lone packets and acknowledgements
    // (pings, an upload's) are written here while the lanes are idle: a lane would do the same
    // work one wake-up and one core's cache later.
    std::optional<platform::DeviceWriteLanes> writeLanes;
    if (std::thread::hardware_concurrency() > 1) {
        writeLanes.emplace(
            queueCount(),
            [this](platform::PacketView const* packets, std::size_t count, unsigned char* joinRoom) {
                writePackets(packets, count, joinRoom);
            },
            [this] { raiseNetworkError(); });
    }
    // Every datagram opens into its own slot of the current set, or (one at a time) into the
    // set's `large` room when its content exceeds a slot; the opened packets wait there until
    // `coalescing` says to write them, and a set handed to the write lanes is reused once they
    // wrote it. Not zero-filled: their pages become resident only as traffic reaches them.
    constexpr std::size_t Sets = platform::DeviceWriteLanes::Batches;
    std::size_t const setSlotBytes = DatagramsPerBatch * PacketSlotSize;
    auto const plainSlots = std::make_unique_for_overwrite<unsigned char[]>(Sets * setSlotBytes);
    auto const largeRooms = std::make_unique_for_overwrite<unsigned char[]>(Sets * EngineBufferSize);
    std::size_t set = 0;
    std::vector<WgEngineBatchItem> items(DatagramsPerBatch);
    platform::PacketBatch held(DatagramsPerBatch, 0);
    // A full receive means more is queued: this thread is the bound.
    bool fallingBehind = false;
    auto const act = [&](ReceiveCoalescing::Step step) {
        switch (step) {
        case ReceiveCoalescing::Step::Hold:
            return;
        case ReceiveCoalescing::Step::WaitWindow: {
            timespec const window{0, ReceiveCoalescing::CoalescingWindowNanoseconds};
            ::nanosleep(&window, nullptr);
            return;
        }
        case ReceiveCoalescing::Step::Flush:
            // In the order they came; behind what the lanes still write, never beside it.
            if (writeLanes
                && (writeLanes->busy()
                    || (heldBytes(held) >= LaneRunBytes
                        && (fallingBehind || writeLanes->spreads(held.data(), held.size()))))) {
                writeLanes->write(set, held.data(), held.size());
                laneWrites.fetch_add(1, std::memory_order_relaxed);
                set = (set + 1) % Sets;
                writeLanes->waitWritten(set);
            } else {
                writePackets(held.data(), held.size());
            }
            held.clear();
            return;
        case ReceiveCoalescing::Step::ReleasePages:
            if (writeLanes)
                writeLanes->releasePages();
            receiver.releasePages();
            platform::releaseScratchPages(plainSlots.get(), Sets * setSlotBytes);
            platform::releaseScratchPages(largeRooms.get(), Sets * EngineBufferSize);
            releaseWritePages();
            receiver.setWaitLimit(0);
            qCDebug(kavroWireguard) << "Socket reader idle, its batch buffers released";
            return;
        }
    };

    while (!stop.load()) {
        int const messages = receiver.receive(datagrams, !coalescing.holding());
        if (messages < 0) {
            int const error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                fallingBehind = false;
                act(coalescing.socketEmpty());
                continue;
            }
            if (error == EINTR || error == ECONNREFUSED)
                continue;
            qCCritical(kavroWireguard).noquote() << "recvmsg error. errno = " + QString::number(error);
            raiseNetworkError();
            return;
        }
        if (coalescing.received(datagrams.size(), datagrams.size() > 0 ? datagrams[0].size : 0))
            receiver.setWaitLimit(IdleReleaseMs);
        // Then the batch's opening is spread too.
        fallingBehind = static_cast<std::size_t>(messages) == platform::UdpBatchReceiver::Messages;
        std::size_t next = 0;
        while (next < datagrams.size()) {
            act(coalescing.beforeOpening());
            std::size_t const room = coalescing.freeSlots();
            std::size_t const firstSlot = DatagramsPerBatch - room;
            std::size_t count = 0;
            bool largeTaken = false;
            for (; count < room && next < datagrams.size(); ++count, ++next) {
                platform::PacketView const datagram = datagrams[next];
                bool const fits = coalescing.fits(datagram.size);
                if (!fits && largeTaken)
                    break;
                largeTaken = largeTaken || !fits;
                unsigned char* const output = fits ? plainSlots.get() + set * setSlotBytes + (firstSlot + count) * PacketSlotSize
                                                   : largeRooms.get() + set * EngineBufferSize;
                items[count] = {datagram.data, static_cast<std::uint32_t>(datagram.size), output,
                                static_cast<std::uint32_t>(fits ? PacketSlotSize : EngineBufferSize), {}};
            }
            wgengine_decapsulate_batch(engineTunnel.get(), items.data(), count, fallingBehind);
            std::size_t packets = 0;
            std::size_t bytes = 0;
            for (std::size_t index = 0; index < count; ++index) {
                WgEngineBatchItem const& item = items[index];
                if (item.result.op == WRITE_TO_TUNNEL_IPV4 || item.result.op == WRITE_TO_TUNNEL_IPV6) {
                    held.reference(item.output, item.result.size);
                    ++packets;
                    bytes += item.result.size;
                } else {
                    processWireguardData(item.result, item.output);
                }
            }
            act(coalescing.opened(count, packets, bytes, largeTaken));
        }
    }
}

void Wireguard::utunReadThreadFunction(std::atomic<bool>& stop)
{
    readDeviceQueue(stop, 0);
}

void Wireguard::readDeviceQueue(std::atomic<bool>& stop, std::size_t queue)
{
    prepareThread();
    platform::QueueTurns& turns = *queueTurns[queue];
    platform::PacketBatch packets(PacketsPerRead, PacketSlotSize);
    // Its own room for the frame read: small packets are used where they lie while the next
    // reader of the queue reads.
    auto const frameRoom = std::make_unique_for_overwrite<unsigned char[]>(platform::MaxTunFrameSize);
    platform::UdpBatchSender sender(udpSocket.get());
    // Sealed datagrams lie back to back, so that runs of equal size leave in one segmented send.
    // Two rooms, used in turn: what one holds may wait for its place in the send order (for the
    // queue's other reader to send it) while this reader reads and seals into the other.
    // Not zero-filled, as the reader's slots.
    std::size_t const sealedSize = PacketsPerRead * (PacketSlotSize + WGENGINE_MAX_SEALED_GROWTH) + EngineBufferSize;
    auto const sealedRooms = std::make_unique_for_overwrite<unsigned char[]>(2 * sealedSize);
    struct Outgoing {
        std::vector<platform::PacketView> datagrams;
        platform::QueueTurns::Parcel parcel;
    };
    std::array<Outgoing, 2> outgoing;
    for (Outgoing& out : outgoing)
        out.datagrams.reserve(PacketsPerRead + 1);
    std::size_t nextRoom = 0;
    // Destroyed before the rooms, however the reader leaves: the other reader may be sending
    // from them.
    struct AwaitOutgoing {
        platform::QueueTurns& turns;
        std::array<Outgoing, 2> const& outgoing;
        ~AwaitOutgoing()
        {
            for (Outgoing const& out : outgoing)
                turns.awaitSent(out.parcel);
        }
    } const awaitOutgoing{turns, outgoing};
    auto const send = [&](platform::QueueTurns::Parcel const& parcel) noexcept {
        if (parcel.count == 0)
            return;
        try {
            if (int const error = sender.send(parcel.datagrams, parcel.count); error != 0)
                reportSendError(error);
        } catch (...) {
            // Only the report can throw; the send order must go on.
        }
    };
    std::vector<WgEngineBatchItem> items;
    // As the UDP reader's: after a burst, pages go back once the queue stays empty IdleReleaseMs.
    bool burstPages = false;

    auto const releaseBurstPages = [&] {
        packets.releasePages();
        platform::releaseScratchPages(frameRoom.get(), platform::MaxTunFrameSize);
        for (Outgoing const& out : outgoing)
            turns.awaitSent(out.parcel);
        platform::releaseScratchPages(sealedRooms.get(), 2 * sealedSize);
        burstPages = false;
        qCDebug(kavroWireguard) << "Device reader idle, its batch buffers released";
    };

    while (!stop.load()) {
        // The room this read seals into may still hold the read before last, parked: it waits
        // only while sending is what holds the queue back.
        turns.awaitSent(outgoing[nextRoom].parcel);
        // Another reader of the queue may hold the turn through a whole quiet spell.
        platform::QueueTurns::ReadTurn const turn = turns.awaitReadTurn(stop, burstPages ? IdleReleaseMs : -1);
        if (turn == platform::QueueTurns::ReadTurn::Stopping)
            break;
        if (turn == platform::QueueTurns::ReadTurn::TimedOut) {
            releaseBurstPages();
            continue;
        }
        packets.clear();
        bool read = false;
        bool quiet = false;
        std::uint64_t ticket = platform::QueueTurns::NoTicket;
        try {
            // A frame already waiting costs one call; only an empty queue is waited on, after a
            // burst at most IdleReleaseMs, so that the burst's pages go back when nothing comes.
            Tunnel::WaitingRead const waiting = readWaitingPackets(packets, queue, frameRoom.get());
            read = waiting == Tunnel::WaitingRead::Read;
            if (waiting == Tunnel::WaitingRead::NoneWaiting) {
                int const ready = burstPages ? waitForFrame(IdleReleaseMs, queue) : 1;
                quiet = ready == 0;
                if (ready > 0) // else interrupted (the stop flag first) or quiet
                    read = readPackets(packets, queue, frameRoom.get());
            }
            ticket = turns.endReadTurn(read);
        } catch (...) {
            turns.endReadTurn(false);
            throw;
        }
        if (quiet)
            releaseBurstPages();
        if (!read)
            continue; // interrupted, or nothing usable
        std::size_t const room = nextRoom;
        nextRoom = 1 - nextRoom;
        Outgoing& out = outgoing[room];
        out.parcel.ticket = ticket;
        out.parcel.count = 0;
        // From here on the ticket is always delivered (empty when sealing throws), so that the
        // reads after it go out.
        struct Delivery {
            platform::QueueTurns& turns;
            platform::QueueTurns::Parcel& parcel;
            decltype(send)& sendParcel;
            ~Delivery() { turns.deliver(parcel, sendParcel); }
        } const delivery{turns, out.parcel, send};
        unsigned char* const sealed = sealedRooms.get() + room * sealedSize;
        burstPages = burstPages || packets.size() > 1;
        items.resize(packets.size());
        std::size_t used = 0;
        for (std::size_t index = 0; index < packets.size(); ++index) {
            platform::PacketView const packet = packets[index];
            std::size_t const left = used < sealedSize ? sealedSize - used : 0;
            // The room left, not just the message's size: without a session the first packet's
            // slot takes the handshake initiation instead, and the others write nothing.
            items[index] = {packet.data, static_cast<std::uint32_t>(packet.size), left ? sealed + used : nullptr,
                            static_cast<std::uint32_t>(left), {}};
            used += wgengine_transport_size(static_cast<std::uint32_t>(packet.size));
        }
        // Not spread over the crypto lanes: the queue's other reader seals the next frame beside
        // this one already.
        wgengine_encapsulate_batch(engineTunnel.get(), items.data(), items.size(), false);
        out.datagrams.clear();
        for (WgEngineBatchItem const& item : items) {
            if (item.result.op == WRITE_TO_NETWORK)
                out.datagrams.push_back({item.output, item.result.size});
        }
        out.parcel.datagrams = out.datagrams.data();
        out.parcel.count = out.datagrams.size();
    }
}

} // namespace wireguard

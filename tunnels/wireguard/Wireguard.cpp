#include "Wireguard.h"

#include <QLoggingCategory>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

Q_LOGGING_CATEGORY(kavroWireguard, "kavroWireguard", QtDebugMsg)

namespace wireguard {

namespace {

// Room for the largest datagram or packet the engine handles, plus its own overhead.
constexpr std::size_t EngineBufferSize = 65600;
// The utun address-family header that precedes every packet on the device.
constexpr std::size_t FamilyHeaderSize = 4;
constexpr unsigned char Ipv4FamilyHeader[FamilyHeaderSize] = {0, 0, 0, 2};
constexpr unsigned char Ipv6FamilyHeader[FamilyHeaderSize] = {0, 0, 0, 30};
constexpr long TickIntervalNanoseconds = 100'000'000;

// SIGUSR1 only has to interrupt a blocked call; the worker then looks at its stop flag.
void onWakeSignal(int) {}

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
    : Tunnel(clientIPv4)
    , routes(*this, serverIPv4)
    , dnsConfig(dns, dnsSuffix)
{
    qCDebug(kavroWireguard) << "Wireguard::Wireguard";
    prepareSignals();
    createEngineTunnel(clientSecret, serverPublic);
    openUdpSocket(serverIPv4, serverPort);

    keepAliveThread = std::make_unique<InterruptibleThread>(&Wireguard::keepAliveThreadFunction, this,
                                                            &Wireguard::raiseNetworkError, kavroWireguard);
    udpReaderThread = std::make_unique<InterruptibleThread>(&Wireguard::udpSocketReadThreadFunction, this,
                                                            &Wireguard::raiseNetworkError, kavroWireguard);
    utunReaderThread = std::make_unique<InterruptibleThread>(&Wireguard::utunReadThreadFunction, this,
                                                             &Wireguard::raiseNetworkError, kavroWireguard);
}

Wireguard::~Wireguard()
{
    qCDebug(kavroWireguard) << "Wireguard::~Wireguard";
    // Workers first, in the reverse order of their start; everything they use is released after.
    utunReaderThread.reset();
    udpReaderThread.reset();
    keepAliveThread.reset();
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
    return sinceHandshake < RejectAfterSeconds ? TunnelState::Up : TunnelState::NetworkError;
}

WireguardStats Wireguard::getWireguardStat()
{
    return wgengine_stats(engineTunnel.get());
}

void Wireguard::raiseNetworkError()
{
    networkError.store(true);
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
            int const error = errno;
            if (isNetworkError(error)) {
                if (!networkError.exchange(true))
                    qCWarning(kavroWireguard).noquote() << "Network error on UDP packet send: " + QString::number(error);
            } else {
                qCDebug(kavroWireguard).noquote() << "Ignoring error from UDP packet send: " + QString::number(error);
            }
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
    std::vector<unsigned char> output(EngineBufferSize, 0);

    processWireguardData(wgengine_force_handshake(engineTunnel.get(), output.data(), EngineBufferSize), output.data());
    while (!stop.load()) {
        processWireguardData(wgengine_tick(engineTunnel.get(), output.data(), EngineBufferSize), output.data());
        timespec const interval{0, TickIntervalNanoseconds};
        if (::nanosleep(&interval, nullptr) == -1 && errno != EINTR) {
            qCCritical(kavroWireguard).noquote() << "nanosleep error. errrno = " + QString::number(errno);
            raiseNetworkError();
            break;
        }
    }
    qCDebug(kavroWireguard) << "Keep-alive thread is stopped";
}

void Wireguard::udpSocketReadThreadFunction(std::atomic<bool>& stop)
{
    prepareThread();
    std::vector<unsigned char> received(EngineBufferSize);
    // The engine writes behind room for the utun header, so a packet for the device needs no copy.
    std::vector<unsigned char> output(FamilyHeaderSize + EngineBufferSize);
    unsigned char* const engineOutput = output.data() + FamilyHeaderSize;
    iovec buffer{received.data(), received.size()};
    msghdr message{};
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    int const socket = udpSocket.get();

    while (!stop.load()) {
        ssize_t const length = ::recvmsg(socket, &message, 0);
        if (length < 0) {
            int const error = errno;
            if (error == EINTR || error == ECONNREFUSED)
                continue;
            qCCritical(kavroWireguard).noquote() << "recvmsg error. errno = " + QString::number(error);
            raiseNetworkError();
            return;
        }
        WireguardResult result = wgengine_decapsulate(engineTunnel.get(), received.data(),
                                                      static_cast<std::uint32_t>(length), engineOutput, EngineBufferSize);
        if (result.op == WRITE_TO_TUNNEL_IPV4 || result.op == WRITE_TO_TUNNEL_IPV6) {
            std::memcpy(output.data(), result.op == WRITE_TO_TUNNEL_IPV4 ? Ipv4FamilyHeader : Ipv6FamilyHeader,
                        FamilyHeaderSize);
            result.size += FamilyHeaderSize;
            processWireguardData(result, output.data());
        } else {
            processWireguardData(result, engineOutput);
        }
    }
}

void Wireguard::utunReadThreadFunction(std::atomic<bool>& stop)
{
    prepareThread();
    std::vector<unsigned char> input(FamilyHeaderSize + EngineBufferSize);
    std::vector<unsigned char> output(EngineBufferSize);

    while (!stop.load()) {
        long const length = readData(input.data(), input.size());
        if (length < static_cast<long>(FamilyHeaderSize))
            continue; // interrupted, or too short to carry a packet
        processWireguardData(wgengine_encapsulate(engineTunnel.get(), input.data() + FamilyHeaderSize,
                                                  static_cast<std::uint32_t>(length - FamilyHeaderSize),
                                                  output.data(), EngineBufferSize),
                             output.data());
    }
}

} // namespace wireguard

#pragma once

#include "FileDescriptor.h"

// One utun interface, up with the client address as a point-to-point /32 and MTU 1420 for the
// life of the object. Every packet read or written carries the 4-byte address-family header.
class Tunnel {
public:
    static constexpr int Mtu = 1420;

    // Opens and configures a new interface; throws std::system_error and leaves nothing open on
    // failure. The address is in host byte order.
    explicit Tunnel(unsigned int clientIPv4);
    ~Tunnel() = default;

    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // One blocking read of one packet with its header; 0 when interrupted before any data.
    long readData(unsigned char* buffer, unsigned long size);
    // One write of one whole packet with its header; an interrupted or refused write drops it.
    void writeData(unsigned char const* data, unsigned long size);

    unsigned int getInterfaceIndex() const { return interfaceIndex; }
    unsigned int getClientAddress() const { return clientAddress; }

private:
    FileDescriptor descriptor;
    unsigned int interfaceIndex = 0;
    unsigned int clientAddress = 0;
};

#pragma once

#include <QString>

#include <atomic>
#include <thread>

namespace lab {

// Echoes TCP connections, one after another, on an address of a network namespace of the test
// (e.g. a host behind the UTM); served by a thread of its own, so the test's event loop may block.
class TcpEchoServer {
public:
    TcpEchoServer(QString const& netns, QString const& address, quint16 port);
    ~TcpEchoServer();

    TcpEchoServer(TcpEchoServer const&) = delete;
    TcpEchoServer& operator=(TcpEchoServer const&) = delete;

    bool isListening() const { return listening; }

private:
    void serve();

    int listener = -1;
    bool listening = false;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

} // namespace lab

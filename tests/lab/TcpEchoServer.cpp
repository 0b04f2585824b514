/*
 * Listens on a socket made in the given namespace and echoes one connection at a time from a
 * worker thread. The thread starts only when listening succeeded, and the destructor wakes and
 * joins it.
 */
#include "TcpEchoServer.h"

#include "NetnsPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace lab {

TcpEchoServer::TcpEchoServer(QString const& netns, QString const& address, quint16 port)
    : listener(socketInNamespace(netns, SOCK_STREAM))
{
    if (listener < 0)
        return;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    int const yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The order matters: inet_pton fills in the address that bind then uses.
    listening = ::inet_pton(AF_INET, address.toLatin1().constData(), &where.sin_addr) == 1
        && ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(listener, 4) == 0;
    if (listening)
        worker = std::thread([this] { serve(); });
}

TcpEchoServer::~TcpEchoServer()
{
    // Set before the shutdown so that the woken worker sees it. The listener is closed only after
    // the join, as its number could otherwise be reused while the worker still calls accept.
    stopping = true;
    if (listener >= 0)
        ::shutdown(listener, SHUT_RDWR); // wakes a worker waiting in accept
    if (worker.joinable())
        worker.join();
    if (listener >= 0)
        ::close(listener);
}

void TcpEchoServer::serve()
{
    char buffer[65536];
    while (!stopping) {
        int const connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0)
            return;
        // A client that goes silent must not keep the destructor waiting for long.
        timeval const timeout{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        for (ssize_t length; !stopping && (length = ::read(connection, buffer, sizeof buffer)) > 0;) {
            // MSG_NOSIGNAL turns a client that has gone into an error here instead of a SIGPIPE
            // that would end the test.
            if (::send(connection, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) != length)
                break;
        }
        ::close(connection);
    }
}

} // namespace lab

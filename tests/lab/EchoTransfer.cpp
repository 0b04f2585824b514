/*
 * Sends a random payload over one TCP connection with blocking socket calls, gathers the answer
 * until as many bytes are back, and compares the two.
 */
#include "EchoTransfer.h"

#include "TimeScale.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QTcpSocket>

namespace lab {

QString echoTransfer(QString const& address, quint16 port, int size, int timeoutMs)
{
    QByteArray payload(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(payload.data()), size / 4);
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(scaledMs(timeoutMs)))
        return "connect: " + socket.errorString();
    socket.write(payload);
    QByteArray echoed;
    while (echoed.size() < payload.size()) {
        // The timeout covers each wait for more data, not the whole transfer; the answer may come
        // in several pieces.
        if (!socket.waitForReadyRead(scaledMs(timeoutMs)))
            return QString("echoed %1 of %2 bytes").arg(echoed.size()).arg(size);
        echoed += socket.readAll();
    }
    socket.disconnectFromHost();
    return echoed == payload ? QString() : QString("echoed bytes differ");
}

} // namespace lab

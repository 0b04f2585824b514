// libFuzzer target: bytes arriving on the service's local socket, cut into pieces, through the
// JSON-lines framing. Until the first error every message is the next complete line that is a
// JSON object, in order; without an error every such line comes out; a partial line never does.
#include "TLocalSocket.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

QList<QJsonObject> expectedMessages(const QByteArray& bytes)
{
    QList<QJsonObject> messages;
    qsizetype start = 0;
    for (qsizetype end = bytes.indexOf('\n'); end >= 0; end = bytes.indexOf('\n', start)) {
        const QJsonDocument document = QJsonDocument::fromJson(bytes.mid(start, end - start + 1));
        if (!document.isObject())
            break;
        messages.append(document.object());
        start = end + 1;
    }
    return messages;
}

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0)
            std::abort();
        data += written;
        size -= size_t(written);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte is the size of the pieces the peer writes.
    const size_t piece = data[0] % 32 + 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    auto* socket = new QLocalSocket;
    if (!socket->setSocketDescriptor(fds[0]))
        std::abort();
    TLocalSocket framed(socket);
    QList<QJsonObject> received;
    qsizetype beforeError = -1; // messages received before the first error
    QObject::connect(&framed, &TLocalSocket::newMessage, [&](const QJsonObject& object) { received.append(object); });
    QObject::connect(&framed, &TLocalSocket::errorOccurred, [&] {
        if (beforeError < 0)
            beforeError = received.size();
    });

    for (qsizetype at = 0; at < bytes.size(); at += qsizetype(piece)) {
        writeAll(fds[1], bytes.constData() + at, std::min<size_t>(piece, size_t(bytes.size() - at)));
        QCoreApplication::processEvents();
    }
    for (int round = 0; round < 8 && socket->bytesAvailable() == 0 && socket->waitForReadyRead(0); ++round)
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ::close(fds[1]);

    const QList<QJsonObject> expected = expectedMessages(bytes);
    const QList<QJsonObject> checked = beforeError < 0 ? received : received.mid(0, beforeError);
    if (checked.size() > expected.size() || checked != expected.mid(0, checked.size()))
        std::abort(); // a message that was not sent, or out of order
    if (beforeError < 0 && received.size() != expected.size())
        std::abort(); // complete lines left undelivered without any error
    return 0;
}

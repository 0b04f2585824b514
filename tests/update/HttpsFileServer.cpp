/*
 * Answers HTTPS requests with prepared replies, one per connection. Once listen() has been called,
 * each accepted socket feeds onReadable until a full request head has arrived; the path then
 * selects an answer registered through serve(), or a 404. The partial request lives in a dynamic
 * property of its socket, so connections share only the answer table and the request counter.
 */
#include "HttpsFileServer.h"

#include <QSslSocket>
#include <QTimer>

HttpsFileServer::HttpsFileServer(const QSslCertificate& certificate, const QSslKey& key)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    // Clients are not asked for a certificate.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(tls);
    connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection())) {
            connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
            connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

bool HttpsFileServer::listen(const QHostAddress& address, quint16 port)
{
    return m_server.listen(address, port);
}

void HttpsFileServer::onReadable(QSslSocket* socket)
{
    // A request may arrive in pieces, so the text received earlier is put in front of the new
    // bytes until the blank line that ends the head appears.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    if (!request.contains("\r\n\r\n"))
        return;
    ++m_requests;
    // "GET /file HTTP/1.1" splits at the spaces into three parts, and index 1 is "/file". value()
    // gives an empty path when there is no second part.
    const QByteArray path = request.split(' ').value(1);
    const auto found = m_answers.constFind(path);
    const Answer answer = found != m_answers.cend() ? *found : Answer{404, "not here", {}};

    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n";
    if (!answer.location.isEmpty())
        head += "Location: " + answer.location + "\r\n";
    if (!answer.noLength)
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    // Sends half the body, 5 bytes of 10, and leaves the connection open, so a client that expects
    // the rest waits until it gives up.
    if (answer.stall) {
        socket->write(answer.body.left(answer.body.size() / 2));
        return;
    }
    if (answer.dripIntervalMs > 0) {
        // The timer goes with the socket when the client gives up.
        auto* drip = new QTimer(socket);
        // The lambda keeps its own copy of the body and the count sent so far, which is why it is
        // mutable. A 3-byte body goes out in three ticks, and the third one also closes the
        // connection.
        connect(drip, &QTimer::timeout, socket, [socket, drip, body = answer.body, sent = qsizetype(0)]() mutable {
            socket->write(body.mid(sent++, 1));
            if (sent == body.size()) {
                drip->stop();
                socket->disconnectFromHost();
            }
        });
        drip->start(answer.dripIntervalMs);
        return;
    }
    socket->write(answer.body);
    // Closes only after the data written above has been sent, so the body is not cut off.
    socket->disconnectFromHost();
}

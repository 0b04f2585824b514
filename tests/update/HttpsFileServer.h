#pragma once

#include <QByteArray>
#include <QHash>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>

// A minimal HTTPS server for download tests: answers GET for the paths it was given, 404 for
// the rest; a path may instead redirect elsewhere, stall after the headers or drip its body.
class HttpsFileServer : public QObject {
    Q_OBJECT
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray location;  // for 3xx
        bool stall = false;   // send the headers and half the body, then nothing
        bool noLength = false; // no Content-Length: the body ends when the connection does
        int dripIntervalMs = 0; // when set, the body goes one byte at this interval
    };

    HttpsFileServer(const QSslCertificate& certificate, const QSslKey& key);
    bool listen(const QHostAddress& address, quint16 port);
    void serve(const QByteArray& path, const Answer& answer) { m_answers.insert(path, answer); }
    int requestCount() const { return m_requests; }

private:
    void onReadable(QSslSocket* socket);

    QSslServer m_server;
    QHash<QByteArray, Answer> m_answers;
    int m_requests = 0;
};

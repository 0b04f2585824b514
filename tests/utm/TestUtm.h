#pragma once

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QWebSocketProtocol>

#include <functional>
#include <memory>

class QSslSocket;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

// A scriptable UTM for tests: on each port it listens on it answers the HTTPS probe of "/connect"
// and accepts the WebSocket upgrade (ALPN "mqtt" offered), or refuses TLS with a handshake alert.
// Dialogues are scripted as rules: the first pending rule for an arriving message's "type" is
// consumed and its actions run in order. Every text message received is kept verbatim.
class TestUtm : public QObject {
    Q_OBJECT
public:
    enum class PortMode { Serve, RefuseTls };

    struct Probe {
        QString host;     // the Host header
        quint16 port = 0; // local port it arrived on
        QString path;
    };

    struct Action {
        enum class Kind { Send, SendRaw, Close, Freeze, Call } kind = Kind::Send;
        QJsonObject object;
        QString raw;
        QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;
        QString closeReason;
        std::function<void()> call;

        static Action send(const QJsonObject& object);
        static Action sendRaw(const QString& text);
        static Action close(QWebSocketProtocol::CloseCode code, const QString& reason);
        // Stop reading the connection: no pong, no message handled (a hung UTM).
        static Action freeze();
        static Action invoke(std::function<void()> call);
    };

    explicit TestUtm(const QSslCertificate& certificate, const QSslKey& key, QObject* parent = nullptr);
    ~TestUtm() override;

    bool listen(const QHostAddress& address, quint16 port, PortMode mode = PortMode::Serve);
    // Serves on a socket that is already bound and listening (e.g. one made in another network
    // namespace); takes it over.
    bool listenOnDescriptor(qintptr descriptor, PortMode mode = PortMode::Serve);
    // With CA certificates set, the UTM demands a client certificate issued by one of them.
    void requireClientCertificate(const QList<QSslCertificate>& caCertificates);

    // Answer of the HTTPS probe: 200 by default; a non-empty location is sent as "Location".
    void setProbeAnswer(int status, const QByteArray& location = {});

    // Answers HTTPS GETs of this path with the status and body (an agent update package);
    // other paths keep the probe answer.
    void serveFile(const QString& path, const QByteArray& body, int status = 200);
    // Announces this Content-Length for a served file instead of its body's size (then closes).
    void announceLength(const QString& path, qint64 length) { m_announcedLengths.insert(path, length); }

    // While held, HTTPS requests are recorded but never answered (a download that hangs).
    void holdHttpAnswers(bool hold) { m_holdHttp = hold; }

    void on(const QString& type, const QList<Action>& actions);
    void send(const QJsonObject& object);
    void sendRaw(const QString& text);
    void close(QWebSocketProtocol::CloseCode code, const QString& reason);
    void freeze();

    QList<Probe> probes() const { return m_probes; }
    QStringList received() const { return m_received; }
    QList<quint16> websocketPorts() const { return m_websocketPorts; }
    QByteArray lastAlpn() const { return m_lastAlpn; }
    QSslCertificate lastClientCertificate() const { return m_lastClientCertificate; }
    // Close code of the last WebSocket as the UTM saw it (-1 before any closed).
    int lastCloseCode() const { return m_lastCloseCode; }
    // Local ports of every TLS handshake that began, probes and WebSockets alike.
    QList<quint16> tlsAttemptPorts() const { return m_tlsAttemptPorts; }
    bool isConnected() const;
    // Messages received whose "type" equals the given one.
    QList<QJsonObject> receivedOfType(const QString& type) const;

    // Replies for the usual successful password dialogue: "update" without update, then "auth_state"
    // authorized with the given connection type.
    void scriptAuthorized(const QString& connectionType = QStringLiteral("agent_eth"),
                          const QString& welcomeUrl = {});

signals:
    void probeReceived(const QString& host, quint16 port);
    void websocketConnected(quint16 port);
    void textReceived(const QString& text);
    void websocketDisconnected();
    void tlsRefused(quint16 port);

private:
    QTcpServer* makeServer(PortMode mode);
    void adopt(QTcpServer* server, PortMode mode);
    void onPending(QTcpServer* server, PortMode mode);
    void onEncryptedData(QSslSocket* socket);
    void answerProbe(QSslSocket* socket, const QByteArray& head);
    void acceptWebSocket();
    void onText(const QString& text);
    void run(const Action& action);

    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<QSslCertificate> m_clientCas;
    int m_probeStatus = 200;
    bool m_holdHttp = false;
    QByteArray m_probeLocation;
    QHash<QString, std::pair<int, QByteArray>> m_files;
    QHash<QString, qint64> m_announcedLengths;
    std::unique_ptr<QWebSocketServer> m_wsServer;
    QList<QTcpServer*> m_servers;
    QPointer<QWebSocket> m_socket;
    QPointer<QSslSocket> m_tcp;
    QList<std::pair<QString, QList<Action>>> m_rules;
    QList<Probe> m_probes;
    QStringList m_received;
    QList<quint16> m_websocketPorts;
    QByteArray m_lastAlpn;
    QSslCertificate m_lastClientCertificate;
    int m_lastCloseCode = -1;
    QList<quint16> m_tlsAttemptPorts;
};

Q_DECLARE_METATYPE(TestUtm::Action)

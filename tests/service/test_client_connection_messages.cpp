// The events ClientConnection writes for the sessions, checked against the channel's catalogue
// by a client on the other end of a real local socket.

#include "ChannelClient.h"
#include "ClientConnection.h"
#include "TimeScale.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

using SendOperation = std::function<void(ClientConnection&)>;
// The data table stores its cells by meta-type, so the callable's type is registered here, at
// global scope, before addColumn and QFETCH use it.
Q_DECLARE_METATYPE(SendOperation)

namespace {

// Text that does not parse, or is not an object, gives an empty object, so a typo in an expected
// message shows up as a failed comparison and not as a parse error.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

} // namespace

// Each test, and each row of the data table, gets a fresh pair from init: a client and the
// ClientConnection holding the accepted end of its socket. The listening server is shared by them
// all. A test calls a send method on the connection and checks the JSON objects that the client
// has read.
class TestClientConnectionMessages : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    // Declared after the folder and so destroyed before it: the server closes while the directory
    // of its socket file still exists.
    QLocalServer server;
    std::unique_ptr<lab::ChannelClient> client;
    std::unique_ptr<ClientConnection> connection;

private slots:
    void initTestCase()
    {
        QVERIFY(server.listen(folder.filePath(QStringLiteral("channel"))));
    }

    void init()
    {
        client = std::make_unique<lab::ChannelClient>(server.fullServerName());
        // Connecting succeeds before the server accepts, so both ends can be driven in turn from
        // this one thread.
        QVERIFY(client->connectToService());
        QVERIFY(server.waitForNewConnection(lab::scaledMs(5000)));
        // nextPendingConnection returns null when nothing is waiting; the check above must pass
        // before its result is dereferenced.
        connection = std::make_unique<ClientConnection>(*server.nextPendingConnection(), nullptr);
    }

    void cleanup()
    {
        // The service end goes first, so the client's closing never reaches a live
        // ClientConnection.
        connection.reset();
        client.reset();
    }

    void sendOperations_data();

    void sendOperations()
    {
        QFETCH(SendOperation, send);
        QFETCH(QJsonObject, expected);
        send(*connection);
        QVERIFY(client->waitForCount(1));
        // Whole objects are compared: a missing key, an extra key or a changed value type fails
        // the row.
        QCOMPARE(client->received.first(), expected);
    }

    void emptyUtmAddressIsNotSent()
    {
        connection->sendUtmAddress(QString());
        // Absence cannot be waited for, so a message that is surely sent follows. Messages arrive
        // in order: had the empty address gone out, the first subject would be utm_address.
        connection->sendShowClientMessage(); // marker
        QVERIFY(client->waitForCount(1));
        QCOMPARE(client->received.first().value("subject").toString(), QStringLiteral("isVisible"));
    }

    void refusedClientIsToldAndClosed()
    {
        lab::ChannelClient refused(server.fullServerName());
        QVERIFY(refused.connectToService());
        QVERIFY(server.waitForNewConnection(lab::scaledMs(5000)));
        // The pointer turns null when the socket is destroyed, so the test can watch for that
        // without touching freed memory.
        QPointer<QLocalSocket> refusedSocket = server.nextPendingConnection();
        connection->sendDenySecondSession(*refusedSocket);

        // Kept open until its client has read the refusal and closed; then destroyed once, by
        // the wrapper that sent the refusal.
        QVERIFY(!refusedSocket.isNull());
        QVERIFY(refused.waitForCount(1));
        QCOMPARE(refused.received,
                 QList<QJsonObject>{json(R"({"type":"control","subject":"isRunning","value":"Application is already running"})")});
        // The refused client closes first; the retrying check below then runs the event loop, in
        // which the service end notices this and deletes its socket.
        refused.disconnectFromService();
        QTRY_VERIFY(refusedSocket.isNull());
        // Nothing else was sent on the served connection, so this message comes from the refusal
        // itself: the running client is asked to show itself.
        QVERIFY(client->waitForCount(1));
        QCOMPARE(client->received.first(), json(R"({"type":"control","subject":"isVisible","value":"show"})"));
    }
};

// Outside the class body: moc misreads some raw string literals inside one.
void TestClientConnectionMessages::sendOperations_data()
{
    // Column names and types must match the QFETCH calls in sendOperations, and each row streams
    // its cells in this order.
    QTest::addColumn<SendOperation>("send");
    QTest::addColumn<QJsonObject>("expected");
    // The timeout is above 2147483647, the largest 32-bit int, so a narrowing on the way to the
    // JSON would change it.
    QTest::newRow("auth_state") << SendOperation([](ClientConnection& c) {
        c.sendClientState(States::Error, "UTM response timeout has expired", 5000000000LL, true);
    }) << json(R"({"type":"auth_state","state":1,"message":"UTM response timeout has expired","timeout":5000000000,"permanent":true})");
    QTest::newRow("update_auth_state")
        << SendOperation([](ClientConnection& c) { c.sendUpdateClientState(States::Unauthorized, "Not authorized"); })
        << json(R"({"type":"update_auth_state","state":0,"message":"Not authorized"})");
    QTest::newRow("sso_gentoken")
        << SendOperation([](ClientConnection& c) { c.sendRequestToken("DC01", "tok"); })
        << json(R"({"type":"sso_gentoken","utm_domain":"DC01","access_token":"tok"})");
    QTest::newRow("auth_server of the user session")
        << SendOperation([](ClientConnection& c) { c.sendCurrentAuthServer("https://gw1.corp.test:443/connect"); })
        << json(R"({"type":"auth_server","message":"https://gw1.corp.test:443/connect"})");
    // Same type and keys as the user session's row: the message does not tell which of the two
    // sent it.
    QTest::newRow("auth_server of the Device VPN")
        << SendOperation([](ClientConnection& c) { c.sendDeviceVpnCurrentAuthServer("https://gw3.corp.test:443/connect"); })
        << json(R"({"type":"auth_server","message":"https://gw3.corp.test:443/connect"})");
    // The object goes out as given, with no type key or wrapper added.
    QTest::newRow("statistics passed through") << SendOperation([](ClientConnection& c) {
        c.sendWgStatistics(json(R"({"message_type":1,"wireguard_statictic_object":{"tx_bytes":10}})"));
    }) << json(R"({"message_type":1,"wireguard_statictic_object":{"tx_bytes":10}})");
    QTest::newRow("2FA requested")
        << SendOperation([](ClientConnection& c) { c.sendRequested2FACode("Enter the code from SMS"); })
        << json(R"({"type":"control","subject":"2fa_required","value":"initial","payload":{"message":"Enter the code from SMS"}})");
    // Shares its subject with the request above; the value tells them apart, and no payload key is
    // sent.
    QTest::newRow("2FA wait failed") << SendOperation([](ClientConnection& c) { c.sendFailed2FAWaiting(); })
                                     << json(R"({"type":"control","subject":"2fa_required","value":"failed"})");
    QTest::newRow("welcome page")
        << SendOperation([](ClientConnection& c) { c.sendWelcomeUrlReceived("https://utm.corp.test/welcome"); })
        << json(R"({"type":"control","subject":"welcome_url","value":"https://utm.corp.test/welcome"})");
    QTest::newRow("utm_address") << SendOperation([](ClientConnection& c) { c.sendUtmAddress("utm.corp.test"); })
                                 << json(R"({"type":"control","subject":"utm_address","value":"utm.corp.test"})");
    QTest::newRow("isVisible") << SendOperation([](ClientConnection& c) { c.sendShowClientMessage(); })
                               << json(R"({"type":"control","subject":"isVisible","value":"show"})");
    // The reason follows a fixed text ending in a blank, so an empty reason leaves "connected. "
    // with that blank.
    QTest::newRow("Device VPN connected, trailing blank kept")
        << SendOperation([](ClientConnection& c) { c.sendDeviceVpnState(DeviceVpnStates::Authorized, QString()); })
        << json(R"({"type":"device_state","state":2,"message":"Kavro Device VPN connected. "})");
    QTest::newRow("Device VPN error with reason")
        << SendOperation([](ClientConnection& c) { c.sendDeviceVpnState(DeviceVpnStates::Error, "No route"); })
        << json(R"({"type":"device_state","state":1,"message":"Error connecting Kavro Device VPN. No route"})");
    QTest::newRow("Device VPN updating")
        << SendOperation([](ClientConnection& c) { c.sendDeviceVpnState(DeviceVpnStates::Processing, "Update completed"); })
        << json(R"({"type":"device_state","state":3,"message":"Kavro Device VPN connecting. Update completed"})");
    QTest::newRow("Device VPN enabled") << SendOperation([](ClientConnection& c) { c.sendDeviceVpnEnabled(true); })
                                        << json(R"({"message_type":4,"device_vpn_enabled":true})");
    // The profile is nested unchanged under its own key, unlike the statistics.
    QTest::newRow("Device VPN profile") << SendOperation([](ClientConnection& c) {
        c.sendDeviceVpnConfig(json(R"({"localCertificate":"/etc/kavro/device.pem","enabled":true,"host":"utm.corp.test"})"));
    }) << json(R"({"message_type":2,"device_vpn_config_object":{"localCertificate":"/etc/kavro/device.pem","enabled":true,"host":"utm.corp.test"}})");
    // An empty argument still produces the key, with an empty array.
    QTest::newRow("client command") << SendOperation([](ClientConnection& c) { c.sendRestartClientMessage({}); })
                                    << json(R"({"message_type":3,"client_command":[]})");
}

QTEST_GUILESS_MAIN(TestClientConnectionMessages)
#include "test_client_connection_messages.moc"

// The real agent-service's Device VPN against the test UTM, watched through "/tmp/Kavro" like the
// desktop client watches it: certificate authorization, unusable certificates, failures and
// retries, the pause for a user session, and the agent update the UTM demands.
#include "AgentServiceChannel.h"
#include "DebPackage.h"
#include "LabTestMain.h"
#include "Prerequisite.h"
#include "SigningKey.h"
#include "TimeScale.h"
#include "UtmLab.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <sys/mount.h>

using Action = TestUtm::Action;

namespace {

// The same path is demanded from the agent, served by the test UTM and compared with the requests
// it recorded, so a changed value stays consistent across the tests.
const QString Route = QStringLiteral("/pkg/agent.deb");
// These texts end in a space. The connected and disconnected messages are compared whole, while
// the updating text is a prefix to which the service appends a reason, such as "Agent update
// required".
const QString Connected = QStringLiteral("Kavro Device VPN connected. ");
const QString Disconnected = QStringLiteral("Kavro Device VPN disconnected. ");
const QString Updating = QStringLiteral("Kavro Device VPN connecting. ");
const QString InvalidCertificateLine = QStringLiteral("Empty or invalid key or certificate in profile for DeviceVPN");

// The answer to the "version" request that sends the agent into an update instead of on to
// "authorize". The route goes in unchecked, so a test can also demand a malformed one.
QJsonObject updateDemandMessage(const QString& route = Route)
{
    return {{"type", "update"}, {"need_update", true}, {"download_url", route}};
}

using lab::isDeviceState;

} // namespace

// A test scripts its UTM first, then starts the service and a channel client, and reads the
// reported states in order through a shared read position. The UTM is local to the test function
// and is gone before cleanup() runs, while the service and client are members that cleanup() must
// drop. The signing key, the package and the replaced installer are made once and shared by the
// tests.
class TestDeviceVpnEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void certificateAuthorization();
    void unusableCertificateDisablesProfile_data();
    void unusableCertificateDisablesProfile();
    void failureReportsErrorThenRetries();
    void userSessionPausesDeviceVpn();
    void updateDemand_data();
    void updateDemand();
    void failedUpdateWaitsBeforeRetrying();
    void updateRouteMustBeAPath_data();
    void updateRouteMustBeAPath();

private:
    // A UTM on 443 and 14765 of the address that demands a client certificate of the test CA.
    std::unique_ptr<TestUtm> startDeviceUtm(const TestPki::Issued& identity, const QString& address,
                                            bool requireClientCertificate = true);
    // A service whose stored Device VPN profile is enabled from the start, with this certificate.
    void prepareServiceWithProfile(const QString& certificatePath);
    // True means that the process runs and the client has its greeting, so a test may send
    // requests straight away.
    bool startService(const QStringList& arguments = {QStringLiteral("--debug")});
    // Stores an enabled Device VPN profile through the administrator request, as the client does.
    void enableDeviceVpn(const QString& host, const QString& certificatePath);
    // The next "device_state" with the state from the read position on; moves the position past it.
    std::optional<QJsonObject> waitForDeviceState(int state, int timeoutMs = 10000);
    // The recording installer script has this path written into it. The file holds the arguments,
    // and the same name with ".package" added holds a copy of the package that was handed over.
    QString installerRecord() const { return work.filePath(QStringLiteral("installer.args")); }

    utmlab::Lab lab;
    QTemporaryDir work;
    QByteArray package; // signed by the key the service trusts
    std::unique_ptr<lab::SigningKey> signingKey;
    bool installerReplaced = false;
    std::unique_ptr<lab::ServiceProcess> service;
    std::unique_ptr<lab::ChannelClient> client;
    // Index into client->received of the first message not yet consumed. It belongs to the current
    // client and must go back to 0 when a new one is made.
    qsizetype seen = 0;
};

void TestDeviceVpnEndToEnd::initTestCase()
{
    KAVRO_REQUIRE(lab::canRunAgentService(), "needs root for its own network and mount namespaces");
    QVERIFY(utmlab::setUp(lab, QStringLiteral("utm.kavro.local")));
    QVERIFY(work.isValid());

    // A throw-away key that the service is set to trust signs the update package.
    signingKey = std::make_unique<lab::SigningKey>(work.filePath("signing-home"));
    QVERIFY2(signingKey->isValid(), signingKey->error());
    QVERIFY(QDir().mkpath(work.filePath("keys")));
    // startService() and prepareServiceWithProfile() hand this file to the service as its
    // "UpdateKeyring" setting. Without it the signed package would not count as signed by a
    // trusted key.
    QVERIFY(signingKey->exportKeyring(work.filePath("keys/update-keyring.gpg")));
    package = signingKey->signedCopy(lab::buildAgentUpdatePackage(work.path(), 100000), work.path(), "signed.deb");
    // Built once and then reused, because the bytes served by the UTM are later compared with the
    // bytes the installer received.
    QVERIFY(!package.isEmpty());

    // The service keeps the real "pkgutil"; its "installer" only records how it was called. The
    // mount stays inside this test's private mount namespace.
    QFile recorder(work.filePath("installer"));
    QVERIFY(recorder.open(QIODevice::WriteOnly));
    const QByteArray record = installerRecord().toUtf8();
    recorder.write("#!/bin/sh\ncat \"$2\" > " + record + ".package\nprintf '%s\\n' \"$@\" > " + record + ".tmp && mv "
                   + record + ".tmp " + record + "\n");
    // Closing writes out the buffered script and releases the write handle. Linux refuses to
    // execute a file that is still open for writing.
    recorder.close();
    QVERIFY(recorder.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray target = KAVRO_TOOLS_DIR_FOR_TESTS "/installer";
    // A bind mount lays one file over another, so the target must already exist. The file system
    // type and data arguments are ignored for such a mount and stay null.
    QVERIFY2(::mount(QFile::encodeName(recorder.fileName()).constData(), target.constData(), nullptr, MS_BIND, nullptr) == 0,
             "cannot put the recording installer in place");
    installerReplaced = true;
}

// Runs after each test and each data row, also when one has failed or returned early, so the
// pointers may be null here.
void TestDeviceVpnEndToEnd::cleanup()
{
    // The log has to be read before the service object is reset below.
    if (service && QTest::currentTestFailed())
        qWarning().noquote() << "service log:\n" << service->log();
    client.reset();
    service.reset();
    // A record left from an earlier row would satisfy the wait for the installer at once, or fail
    // a row that expects no installer. The ".package" copy may stay, since the script overwrites
    // it before it creates a new record.
    QFile::remove(installerRecord());
}

// Returns null if either port cannot be opened, so callers check the result before scripting the
// UTM.
std::unique_ptr<TestUtm> TestDeviceVpnEndToEnd::startDeviceUtm(const TestPki::Issued& identity, const QString& address,
                                                               bool requireClientCertificate)
{
    auto utm = std::make_unique<TestUtm>(identity.certificate, identity.key);
    // Set before listening, so that no connection can be accepted without the demand for a
    // certificate.
    if (requireClientCertificate)
        utm->requireClientCertificate({lab.pki.caCertificate()});
    const QHostAddress host(address);
    if (!utm->listen(host, 443) || !utm->listen(host, 14765))
        return nullptr;
    return utm;
}

// Creates the process object without starting it. The settings must be stored before the start, so
// that the service finds the enabled profile while booting. A later startService() keeps this
// object.
void TestDeviceVpnEndToEnd::prepareServiceWithProfile(const QString& certificatePath)
{
    service = std::make_unique<lab::ServiceProcess>(lab::agentServiceProgram());
    service->setSystemSetting("UpdateKeyring", work.filePath("keys/update-keyring.gpg"));
    service->setUserSetting("device/enabled", true);
    service->setUserSetting("device/host", utmlab::UtmHost);
    service->setUserSetting("device/localCertificate", certificatePath);
}

bool TestDeviceVpnEndToEnd::startService(const QStringList& arguments)
{
    // A process made by prepareServiceWithProfile() is kept, since replacing it would lose its
    // stored profile. Otherwise a fresh one is made that knows just the update keyring.
    if (!service) {
        service = std::make_unique<lab::ServiceProcess>(lab::agentServiceProgram());
        service->setSystemSetting("UpdateKeyring", work.filePath("keys/update-keyring.gpg"));
    }
    if (!service->start(arguments))
        return false;
    // The new client starts with an empty message list, so the read position restarts with it. If
    // the service did not start, the function has returned before this and the client stays null.
    client = std::make_unique<lab::ChannelClient>();
    seen = 0;
    return lab::connectAndAwaitGreeting(*client);
}

// Sends the request and returns without waiting for a reply. It needs the client made by
// startService(), and the caller follows the effect through the reported states.
void TestDeviceVpnEndToEnd::enableDeviceVpn(const QString& host, const QString& certificatePath)
{
    client->send({{"type", "devicevpn_config_set"},
                  {"device_vpn_config_object", QJsonObject{{"localCertificate", certificatePath},
                                                           {"enabled", true},
                                                           {"host", host}}}});
}

std::optional<QJsonObject> TestDeviceVpnEndToEnd::waitForDeviceState(int state, int timeoutMs)
{
    // Messages before the match are passed over for good. With states 1, 0, 2 in the list, waiting
    // for 1 and then for 2 skips the 0, so a later wait for 0 would need a new one. An empty
    // result means the time ran out.
    return client->takeNext([state](const QJsonObject& o) { return isDeviceState(o, state); }, &seen, timeoutMs);
}

void TestDeviceVpnEndToEnd::certificateAuthorization()
{
    // Enabled at boot: the service authorizes the machine before any client is there.
    auto utm = startDeviceUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();
    prepareServiceWithProfile(lab.client.pemPath);
    QVERIFY2(startService(), service->log().constData());

    auto enabled = client->waitForMessageType(4);
    QVERIFY(enabled);
    QCOMPARE(enabled->value("device_vpn_enabled").toBool(), true);
    auto up = waitForDeviceState(2);
    QVERIFY(up);
    QCOMPARE(up->value("message").toString(), Connected);
    // Shows that the certificate of the stored profile was presented in the TLS handshake, and not
    // merely that some authorization succeeded.
    QCOMPARE(utm->lastClientCertificate(), lab.client.certificate);
    QCOMPARE(utm->receivedOfType("authorize").size(), 1);
    // An ordinary authorization reports no "connecting" state.
    for (const QJsonObject& o : client->received)
        QVERIFY(!isDeviceState(o, 3));
}

void TestDeviceVpnEndToEnd::unusableCertificateDisablesProfile_data()
{
    QTest::addColumn<QByteArray>("content");
    // Empty content stands for no file at all: the test then removes the path and writes nothing.
    QTest::newRow("missing file") << QByteArray();
    QTest::newRow("not a certificate") << QByteArray("-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n");
}

void TestDeviceVpnEndToEnd::unusableCertificateDisablesProfile()
{
    QFETCH(QByteArray, content);
    const QString path = work.filePath("device.pem");
    // The work directory is shared by the whole test class, so a file from an earlier row must go
    // first.
    QFile::remove(path);
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    auto utm = startDeviceUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();
    prepareServiceWithProfile(path);
    // Starts the process directly instead of through startService(), because the outcome is
    // awaited in the log before a client connects.
    QVERIFY2(service->start(), service->log().constData());
    // The setting is read after this line has appeared, because before it the profile may not have
    // been judged yet.
    QVERIFY(service->waitForLog(InvalidCertificateLine.toUtf8()));
    QVERIFY(service->isRunning());
    QCOMPARE(service->userSetting("device/enabled").toBool(), false);

    client = std::make_unique<lab::ChannelClient>();
    QVERIFY(client->connectToService());
    auto enabled = client->waitForMessageType(4);
    QVERIFY(enabled);
    QCOMPARE(enabled->value("device_vpn_enabled").toBool(), false);
    // The client connected after the profile was disabled, so this checks what a newcomer is told
    // about the current state.
    auto state = client->waitForType("device_state");
    QVERIFY(state);
    QCOMPARE(state->value("state").toInt(), 0);
    QVERIFY(client->staysSilent(300));
    // The UTM was scripted to accept, so the absence of even a TLS attempt shows that the
    // certificate was rejected locally, before any connection.
    QVERIFY(utm->tlsAttemptPorts().isEmpty());
}

void TestDeviceVpnEndToEnd::failureReportsErrorThenRetries()
{
    auto utm = startDeviceUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    // Scripted answers are used up in order: the first attempt gets "no update" and then the
    // refusal, and the second gets the answers of scriptAuthorized().
    utm->on("version", {Action::send({{"type", "update"}, {"need_update", false}})});
    utm->on("authorize", {Action::send({{"type", "auth_state"}, {"authorized", false}, {"message", "Certificate revoked"}})});
    utm->scriptAuthorized();
    QVERIFY(startService());
    // Started before the attempt, so it can only run ahead of the service's back-off timer,
    // however late the reports reach this test.
    QElapsedTimer sinceFailure;
    sinceFailure.start();
    enableDeviceVpn(utmlab::UtmHost, lab.client.pemPath);

    auto error = waitForDeviceState(1);
    QVERIFY(error);
    QCOMPARE(error->value("message").toString(), QString("Error connecting Kavro Device VPN. Certificate revoked"));
    // The error report is followed at once by the disconnected one.
    QVERIFY(client->waitForCount(seen + 1));
    // The wait for state 1 left the read position just past the error, so this index is the very
    // next message. The count is awaited first, because the entry may not have arrived yet.
    QCOMPARE(client->received.at(seen), (QJsonObject{{"type", "device_state"}, {"state", 0}, {"message", Disconnected}}));

    // The first retry comes after 5 s and succeeds.
    auto up = waitForDeviceState(2, 10000);
    QVERIFY(up);
    // The back-off is 5000 ms, and the bound of 4500 leaves 500 ms for timer inaccuracy.
    QVERIFY2(sinceFailure.elapsed() >= 4500, qPrintable(QString::number(sinceFailure.elapsed())));
    QCOMPARE(utm->receivedOfType("authorize").size(), 2);
}

void TestDeviceVpnEndToEnd::userSessionPausesDeviceVpn()
{
    auto deviceUtm = startDeviceUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(deviceUtm);
    deviceUtm->scriptAuthorized();
    deviceUtm->scriptAuthorized(); // for the start after the user sessions
    auto userUtm = utmlab::startUtm(lab.server, utmlab::SecondAddress);
    QVERIFY(userUtm);
    userUtm->scriptAuthorized();
    userUtm->scriptAuthorized();
    QVERIFY(startService());
    enableDeviceVpn(utmlab::UtmHost, lab.client.pemPath);
    QVERIFY(waitForDeviceState(2));

    const QJsonObject authorize{{"type", "authorize"}, {"utm_host", utmlab::SecondHost}, {"login", "alice"}, {"password", "pw"}};
    // Unlike waitForDeviceState(), this searches from the read position without moving it, so the
    // position must be moved by hand between the two sessions.
    const auto userState = [this](int state) {
        return client->waitFor([state](const QJsonObject& o) { return lab::isAuthState(o, state); }, 10000, seen);
    };
    client->send(authorize);
    auto paused = waitForDeviceState(0);
    QVERIFY(paused);
    QCOMPARE(paused->value("message").toString(), Disconnected);
    // Polled, because the UTM may receive the message later than the client sees the disconnected
    // state.
    QTRY_COMPARE(deviceUtm->receivedOfType("unauthorize").size(), 1);
    QVERIFY(userState(2));

    // Two user sessions end within 15 s: the Device VPN starts once, 15 s after the first end.
    seen = client->received.size();
    QElapsedTimer sinceFirstEnd; // started before the end, so it never lags the service's timer
    sinceFirstEnd.start();
    client->send({{"type", "unauthorize"}});
    QVERIFY(userState(0));
    client->send(authorize);
    QVERIFY(userState(2));
    // Without this step the wait for state 0 below would be met by the end of the first session,
    // which is still in the list.
    seen = client->received.size();
    client->send({{"type", "unauthorize"}});
    QVERIFY(userState(0));
    // Still the one request from the first start: neither session end has restarted the Device VPN
    // yet.
    QCOMPARE(deviceUtm->receivedOfType("version").size(), 1);

    auto again = waitForDeviceState(2, 20000);
    QVERIFY(again);
    QVERIFY2(sinceFirstEnd.elapsed() >= 14000, qPrintable(QString::number(sinceFirstEnd.elapsed())));
    // The second session ended shortly after the first, so a start of its own would follow soon
    // after this one and break the silence.
    QVERIFY(client->staysSilent(1000));
    QCOMPARE(deviceUtm->receivedOfType("version").size(), 2);
}

// The outcome is a regular expression matched against the text after the "connecting" prefix. Rows
// with "^" and "$" fix the whole text, while "Not Found" may stand anywhere in it.
void TestDeviceVpnEndToEnd::updateDemand_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("route");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("garbage");
    QTest::addColumn<bool>("ignoreSslErrors");
    QTest::addColumn<QString>("outcome"); // "Update completed" or a pattern of the failure text

    const QString utmHost = utmlab::UtmHost;
    QTest::newRow("package installed") << utmHost << Route << 200 << false << false << "^Update completed$";
    QTest::newRow("404") << utmHost << Route << 404 << false << false << "Not Found";
    QTest::newRow("garbage package") << utmHost << Route << 200 << true << false
                                     << "^The update package is not signed by a trusted key$";
    // Reached by address, the UTM's fixed-name certificate is good for the dialogue only.
    QTest::newRow("certificate not for the host") << utmlab::FixedNameAddress << Route << 200 << false << false
                                                  << "^Socket SSL errors: ";
    QTest::newRow("untrusted certificate, errors ignored") << utmHost << Route << 200 << false << true
                                                           << "^Update completed$";
}

void TestDeviceVpnEndToEnd::updateDemand()
{
    QFETCH(QString, host);
    QFETCH(QString, route);
    QFETCH(int, status);
    QFETCH(bool, garbage);
    QFETCH(bool, ignoreSslErrors);
    QFETCH(QString, outcome);

    TestPki stranger; // a CA nobody trusts
    QVERIFY(stranger.isValid());
    // The ignored-errors row gets a certificate with the right host name from an unknown CA, so
    // trust is its one defect. The row reached by address gets the fixed-name certificate, and the
    // others get the normal one.
    const TestPki::Issued identity = ignoreSslErrors ? stranger.issue(utmlab::UtmHost, {"DNS:" + utmlab::UtmHost})
        : host == utmlab::FixedNameAddress              ? lab.fixedName
                                                        : lab.server;
    // The download carries no client certificate, so this UTM asks for none.
    auto utm = startDeviceUtm(identity, host == utmlab::FixedNameAddress ? host : utmlab::UtmAddress, false);
    QVERIFY(utm);
    utm->on("version", {Action::send(updateDemandMessage(route))});
    utm->serveFile(route, garbage ? QByteArray("not a package") : package, status);

    QStringList arguments{"--debug"};
    if (ignoreSslErrors)
        arguments << "--ignore-ssl-errors";
    QVERIFY(startService(arguments));
    enableDeviceVpn(host, lab.client.pemPath);

    // Disconnected, then updating with the demand, then updating with the outcome.
    auto demanded = waitForDeviceState(3);
    QVERIFY(demanded);
    QCOMPARE(demanded->value("message").toString(), Updating + "Agent update required");
    // The wait left the read position one past the demand. If the demand is at index 5, the
    // position is 6, and index 4 is the message directly before it.
    QCOMPARE(client->received.at(seen - 2), (QJsonObject{{"type", "device_state"}, {"state", 0}, {"message", Disconnected}}));
    auto end = waitForDeviceState(3, 15000);
    QVERIFY(end);
    const QString text = end->value("message").toString();
    QVERIFY2(text.startsWith(Updating), qPrintable(text));
    QVERIFY2(QRegularExpression(outcome).match(text.mid(Updating.size())).hasMatch(), qPrintable(text));
    QCOMPARE(utm->tlsAttemptPorts(), (QList<quint16>{443, 443, 443})); // probe, WebSocket, download
    // When the TLS handshake of the download fails, no HTTP request reaches the UTM, so the last
    // recorded path cannot be the route.
    if (!outcome.startsWith("^Socket SSL errors"))
        QCOMPARE(utm->probes().last().path, route);

    if (text.endsWith("Update completed")) {
        // The report and the installer's record arrive independently, so the file is polled for.
        QTRY_VERIFY(QFile::exists(installerRecord()));
        QFile record(installerRecord());
        QVERIFY(record.open(QIODevice::ReadOnly));
        // The script prints one argument per line. Skipping empty parts drops the piece after the
        // last line break, which leaves exactly four entries.
        const QStringList called = QString::fromUtf8(record.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(called.size(), 4);
        QCOMPARE(called.at(0), QString("-pkg"));
        QVERIFY2(QRegularExpression("/Kavro/Agent/agent-\\w{6}\\.deb$").match(called.at(1)).hasMatch(), qPrintable(called.at(1)));
        QCOMPARE(called.mid(2), (QStringList{"-target", "/"}));
        QFile handed(installerRecord() + ".package");
        QVERIFY(handed.open(QIODevice::ReadOnly));
        QVERIFY(handed.readAll() == package);
    } else {
        // The 500 ms are well inside the 5 s back-off, so the retry that follows a failed update
        // cannot disturb the silence.
        QVERIFY(client->staysSilent(500));
        QVERIFY2(!QFile::exists(installerRecord()), "the installer must not start after a failure");
    }
}

void TestDeviceVpnEndToEnd::failedUpdateWaitsBeforeRetrying()
{
    auto utm = startDeviceUtm(lab.server, utmlab::UtmAddress, false);
    QVERIFY(utm);
    utm->on("version", {Action::send(updateDemandMessage())});
    // Answers the second attempt. The first one uses up the update demand above.
    utm->scriptAuthorized();
    utm->serveFile(Route, "not a package");
    QVERIFY(startService());
    QElapsedTimer sinceFailure; // started before the failure, see failureReportsErrorThenRetries
    sinceFailure.start();
    enableDeviceVpn(utmlab::UtmHost, lab.client.pemPath);

    // The demand and the outcome are both reported as "updating", so the outcome is picked by the
    // end of its text rather than by its state.
    auto failed = client->takeNext([](const QJsonObject& o) {
        return isDeviceState(o) && o.value("message").toString().endsWith("The update package is not signed by a trusted key");
    }, &seen, 15000);
    QVERIFY(failed);
    const qsizetype afterFailure = seen;

    // Not straight back into another download: the next authorization waits the back-off, and
    // the state stays "updating" until it ends.
    auto up = waitForDeviceState(2, 10000);
    QVERIFY(up);
    QVERIFY2(sinceFailure.elapsed() >= 4500, qPrintable(QString::number(sinceFailure.elapsed())));
    // The last consumed message, at seen - 1, is the connected state itself and is left out. If
    // the failure was at index 6 and the connection at 9, indexes 7 and 8 are checked.
    for (qsizetype i = afterFailure; i < seen - 1; ++i)
        QVERIFY(!isDeviceState(client->received.at(i)));
    int downloads = 0;
    for (const TestUtm::Probe& probe : utm->probes())
        downloads += probe.path == Route;
    QCOMPARE(downloads, 1);
}

void TestDeviceVpnEndToEnd::updateRouteMustBeAPath_data()
{
    QTest::addColumn<QString>("route");
    QTest::newRow("relative") << "pkg/agent.deb";
    // This one begins with a slash too, but by the URL rules two slashes introduce a host name.
    // Looking for a leading slash alone would accept it.
    QTest::newRow("another host") << "//elsewhere.test/agent.deb";
}

void TestDeviceVpnEndToEnd::updateRouteMustBeAPath()
{
    // A location that is not a path on the authorized host is refused before any download.
    QFETCH(QString, route);
    auto utm = startDeviceUtm(lab.server, utmlab::UtmAddress, false);
    QVERIFY(utm);
    utm->on("version", {Action::send(updateDemandMessage(route))});
    QVERIFY(startService());
    enableDeviceVpn(utmlab::UtmHost, lab.client.pemPath);

    auto error = waitForDeviceState(1);
    QVERIFY(error);
    QCOMPARE(error->value("message").toString(),
             QString("Error connecting Kavro Device VPN. The UTM named an invalid agent update location"));
    QVERIFY(waitForDeviceState(0));
    // The single request is the probe made before the dialogue, so no download was attempted.
    QCOMPARE(utm->probes().size(), 1);
    QCOMPARE(utm->probes().first().path, QString("/connect"));
    for (const QJsonObject& o : client->received)
        QVERIFY(!isDeviceState(o, 3));
}

int main(int argc, char** argv)
{
    return lab::runServiceTestInAgentNamespace<TestDeviceVpnEndToEnd>(argc, argv);
}

#include "test_device_vpn_e2e.moc"

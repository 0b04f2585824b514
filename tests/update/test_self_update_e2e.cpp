// The agent update through the real agent-service, watched through "/tmp/Kavro" like the desktop
// client watches it. The service keeps the real "pkgutil"; its "installer" is a recording
// stand-in that follows a plan (how long it runs, how it ends) and records its arguments and
// the package it was handed once it has read it. The accepted updates hand it the project's own
// package as deb_package built it, given the next version and signed with a throw-away key that
// the service is set to trust; the package exactly as built, the running version, is refused, as
// are the hand-made packages.
#include "AgentPackage.h"
#include "AgentServiceChannel.h"
#include "DebPackage.h"
#include "DnsmasqServer.h"
#include "LabTestMain.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "ServiceManagerStandIn.h"
#include "SigningKey.h"
#include "TimeScale.h"
#include "UpdateManager.h"
#include "UtmLab.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

using Action = TestUtm::Action;

namespace {

const QString Route = QStringLiteral("/pkg/agent.deb");
const QString Updating = QStringLiteral("Kavro Device VPN connecting. ");
const QString UpdateCompleted = Updating + QStringLiteral("Update completed");
const QString NotSigned = QStringLiteral("The update package is not signed by a trusted key");
constexpr uid_t Nobody = 65534;

QJsonObject updateDemand()
{
    return {{"type", "update"}, {"need_update", true}, {"download_url", Route}};
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// What the recording installer wrote once it had read its package.
struct InstallerRecord {
    QStringList arguments;
    QByteArray packageHash; // of the file as the installer read it
    QString packageMode;
    QString packageName;    // "dpkg-deb --field" of that file
    QString packageVersion;
};

// The accepted updates need the release package: without it they fail where CI=true and skip
// elsewhere, as any missing prerequisite does.
#define REQUIRE_RELEASE_PACKAGE()                                                                  \
    do {                                                                                           \
        if (package.isEmpty())                                                                     \
            qWarning().noquote() << releaseError;                                                  \
        KAVRO_REQUIRE(!package.isEmpty(), "the agent's own package (KAVRO_DEB_FILE)");             \
    } while (false)

} // namespace

class TestSelfUpdateEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void installerOutlivesServiceRestart();
    void backToBackUpdatesGetFilesOfTheirOwn();
    void internationalisedUtmHost();
    void refusedDownloads_data();
    void refusedDownloads();
    void updateNamedByUnprivilegedClient_data();
    void updateNamedByUnprivilegedClient();
    void failedInstallerResumesDeviceVpn();
    void failedLongUserSessionUpdateResumesDeviceVpn();

private:
    void writePlan(int seconds, int exitStatus);
    // The installer read the next release's package: its bytes, name and version.
    void verifyInstalledRelease(const InstallerRecord& record) const;
    QList<InstallerRecord> records() const;
    bool installerStarted() const;
    // Download files left in the service's cache folder.
    QStringList cacheFiles() const;
    // With asNobody the client connects as user and group "nobody", as any local user can.
    bool startService(bool asNobody = false);
    void enableDeviceVpn(const QString& host);
    std::optional<QJsonObject> waitForDeviceMessage(const QString& message, int timeoutMs = 15000);
    std::optional<QJsonObject> waitForDeviceState(int state, int timeoutMs = 10000);

    utmlab::Lab lab;
    QTemporaryDir work;
    QByteArray package;  // the release package at the next version, signed by the trusted key
    QByteArray replayed; // the release package as built (the running version), signed by the trusted key
    QString releaseError;
    std::unique_ptr<lab::SigningKey> trustedKey;
    std::unique_ptr<lab::SigningKey> unknownKey;
    std::unique_ptr<lab::ServiceProcess> service;
    std::unique_ptr<lab::ChannelClient> client;
    qsizetype seen = 0;
};

void TestSelfUpdateEndToEnd::initTestCase()
{
    KAVRO_REQUIRE(lab::canRunAgentService(), "needs root for its own network and mount namespaces");
    QVERIFY(utmlab::setUp(lab, QStringLiteral("utm.kavro.local")));
    QVERIFY(work.isValid());
    // Throw-away keys: one the service trusts (as the administrator's keyring setting names it),
    // one it has never seen.
    trustedKey = std::make_unique<lab::SigningKey>(work.filePath("trusted-home"));
    unknownKey = std::make_unique<lab::SigningKey>(work.filePath("unknown-home"), "Someone else");
    QVERIFY2(trustedKey->isValid() && unknownKey->isValid(), trustedKey->error() + unknownKey->error());
    QVERIFY(QDir().mkpath(work.filePath("keys")));
    QVERIFY(trustedKey->exportKeyring(work.filePath("keys/update-keyring.gpg")));
    const lab::ReleasePackage release = lab::agentReleasePackage();
    releaseError = release.error;
    if (!release.bytes.isEmpty()) {
        package = trustedKey->signedCopy(lab::withVersion(release.bytes, lab::laterAgentVersion(), work.path()),
                                         work.path(), "next-release.deb");
        replayed = trustedKey->signedCopy(release.bytes, work.path(), "release.deb");
        QVERIFY(!package.isEmpty() && !replayed.isEmpty());
    }

    const QByteArray dir = work.path().toUtf8();
    QFile recorder(work.filePath("installer"));
    QVERIFY(recorder.open(QIODevice::WriteOnly));
    recorder.write("#!/bin/sh\n"
                   ". '" + dir + "/plan'\n"
                   "record='" + dir + "/records/'$$\n"
                   ": > \"$record.started\"\n"
                   "sleep \"$SECONDS_TO_RUN\"\n"
                   "{ printf '%s\\n' \"$@\"; sha256sum < \"$2\" | cut -d' ' -f1; stat -c %a \"$2\";\n"
                   "  dpkg-deb --field \"$2\" Package; dpkg-deb --field \"$2\" Version; } > \"$record.tmp\"\n"
                   "mv \"$record.tmp\" \"$record.done\"\n"
                   "exit \"$EXIT_STATUS\"\n");
    recorder.close();
    QVERIFY(recorder.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The mount stays inside this test's private mount namespace.
    const QByteArray target = KAVRO_TOOLS_DIR_FOR_TESTS "/installer";
    QVERIFY2(::mount(QFile::encodeName(recorder.fileName()).constData(), target.constData(), nullptr, MS_BIND, nullptr) == 0,
             "cannot put the recording installer in place");
}

void TestSelfUpdateEndToEnd::init()
{
    QDir(work.filePath("records")).removeRecursively();
    QVERIFY(QDir().mkpath(work.filePath("records")));
    writePlan(0, 0);
}

void TestSelfUpdateEndToEnd::cleanup()
{
    if (service && QTest::currentTestFailed())
        qWarning().noquote() << "service log:\n" << service->log();
    client.reset();
    service.reset();
}

void TestSelfUpdateEndToEnd::writePlan(int seconds, int exitStatus)
{
    QFile plan(work.filePath("plan"));
    QVERIFY(plan.open(QIODevice::WriteOnly));
    plan.write("SECONDS_TO_RUN=" + QByteArray::number(seconds) + "\nEXIT_STATUS=" + QByteArray::number(exitStatus) + "\n");
}

QList<InstallerRecord> TestSelfUpdateEndToEnd::records() const
{
    QList<InstallerRecord> found;
    const QDir dir(work.filePath("records"));
    for (const QString& name : dir.entryList({"*.done"}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        lines.removeLast();
        if (lines.size() < 4)
            continue;
        InstallerRecord record;
        record.packageVersion = lines.takeLast();
        record.packageName = lines.takeLast();
        record.packageMode = lines.takeLast();
        record.packageHash = lines.takeLast().toUtf8();
        record.arguments = lines;
        found << record;
    }
    return found;
}

void TestSelfUpdateEndToEnd::verifyInstalledRelease(const InstallerRecord& record) const
{
    QCOMPARE(record.packageHash, sha256(package));
    QCOMPARE(record.packageName, AgentPackage::expectedName());
    QCOMPARE(record.packageVersion, lab::laterAgentVersion());
}

bool TestSelfUpdateEndToEnd::installerStarted() const
{
    return !QDir(work.filePath("records")).entryList({"*.started"}, QDir::Files).isEmpty();
}

QStringList TestSelfUpdateEndToEnd::cacheFiles() const
{
    // The service's folders sit side by side: config/Kavro/Agent.conf and cache/Kavro/Agent.
    QDir root = QFileInfo(service->userSettingsPath()).dir();
    root.cd("../..");
    return QDir(root.filePath("cache/Kavro/Agent")).entryList(QDir::Files);
}

bool TestSelfUpdateEndToEnd::startService(bool asNobody)
{
    if (!service) {
        service = std::make_unique<lab::ServiceProcess>(lab::agentServiceProgram());
        service->setSystemSetting("UpdateKeyring", work.filePath("keys/update-keyring.gpg"));
    }
    if (!service->start())
        return false;
    client = std::make_unique<lab::ChannelClient>();
    seen = 0;
    if (!asNobody)
        return lab::connectAndAwaitGreeting(*client);
    // The service takes the client's ids when it connects. The raw calls change this thread's
    // ids alone (the C library's would change every thread's), and root's stay saved to come back to.
    if (::syscall(SYS_setresgid, -1, Nobody, -1) != 0 || ::syscall(SYS_setresuid, -1, Nobody, -1) != 0)
        return false;
    const bool connected = client->connectToService();
    const bool restored = ::syscall(SYS_setresuid, -1, 0, -1) == 0 && ::syscall(SYS_setresgid, -1, 0, -1) == 0;
    return connected && restored && client->waitForType(QStringLiteral("device_state"));
}

void TestSelfUpdateEndToEnd::enableDeviceVpn(const QString& host)
{
    client->send({{"type", "devicevpn_config_set"},
                  {"device_vpn_config_object",
                   QJsonObject{{"localCertificate", lab.client.pemPath}, {"enabled", true}, {"host", host}}}});
}

std::optional<QJsonObject> TestSelfUpdateEndToEnd::waitForDeviceMessage(const QString& message, int timeoutMs)
{
    return client->takeNext([message](const QJsonObject& o) {
        return lab::isDeviceState(o) && o.value("message").toString() == message;
    }, &seen, timeoutMs);
}

std::optional<QJsonObject> TestSelfUpdateEndToEnd::waitForDeviceState(int state, int timeoutMs)
{
    return client->takeNext([state](const QJsonObject& o) { return lab::isDeviceState(o, state); }, &seen, timeoutMs);
}

void TestSelfUpdateEndToEnd::installerOutlivesServiceRestart()
{
    // Where systemd runs the service, stopping its unit kills every process the unit holds; the
    // package's own scripts do that in the middle of the installation.
    REQUIRE_RELEASE_PACKAGE();
    ServiceManagerStandIn systemd;
    QString error;
    const bool installed = systemd.install(work.path(), &error);
    if (!installed)
        qWarning().noquote() << error;
    KAVRO_REQUIRE(installed, "a cgroup v2 hierarchy for the service manager stand-in");
    writePlan(4, 0);
    auto utm = utmlab::startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(updateDemand())});
    utm->serveFile(Route, package);
    QVERIFY(systemd.startInUnit([this] { return startService(); }));
    enableDeviceVpn(utmlab::UtmHost);
    QVERIFY(waitForDeviceMessage(UpdateCompleted));
    QTRY_VERIFY(installerStarted());

    QVERIFY(systemd.stopUnit());
    QVERIFY(service->waitForFinished(lab::scaledMs(5000)));
    QVERIFY(systemd.startInUnit([this] { return startService(); }));

    QTRY_COMPARE_WITH_TIMEOUT(records().size(), 1, lab::scaledMs(10000));
    verifyInstalledRelease(records().first());
    QCOMPARE(systemd.systemdRunCalls().size(), 1);
    QTRY_COMPARE(cacheFiles(), QStringList());
}

void TestSelfUpdateEndToEnd::backToBackUpdatesGetFilesOfTheirOwn()
{
    // The Device VPN's installer still reads its package when the user session's update, the
    // same release from another UTM, downloads.
    REQUIRE_RELEASE_PACKAGE();
    writePlan(3, 0);
    auto deviceUtm = utmlab::startUtm(lab.server, utmlab::UtmAddress);
    auto userUtm = utmlab::startUtm(lab.server, utmlab::SecondAddress);
    QVERIFY(deviceUtm && userUtm);
    deviceUtm->on("version", {Action::send(updateDemand())});
    deviceUtm->serveFile(Route, package);
    userUtm->on("version", {Action::send(updateDemand())});
    userUtm->serveFile(Route, package);
    QVERIFY(startService());
    enableDeviceVpn(utmlab::UtmHost);
    QVERIFY(waitForDeviceMessage(UpdateCompleted));
    client->send({{"type", "authorize"}, {"utm_host", utmlab::SecondHost}, {"login", "alice"}, {"password", "pw"}});
    QVERIFY(client->takeNext([](const QJsonObject& o) {
        return lab::isAuthState(o, 3) && o.value("message").toString().contains("installer is launching");
    }, &seen, 15000));

    QTRY_COMPARE_WITH_TIMEOUT(records().size(), 2, lab::scaledMs(15000));
    const QList<InstallerRecord> done = records();
    QVERIFY(done.at(0).arguments.value(1) != done.at(1).arguments.value(1));
    for (const InstallerRecord& record : done) {
        verifyInstalledRelease(record);
        QCOMPARE(record.packageMode, QString("600"));
        QVERIFY2(QRegularExpression("/Kavro/Agent/agent-\\w{6}\\.deb$").match(record.arguments.value(1)).hasMatch(),
                 qPrintable(record.arguments.value(1)));
    }
    // Each package goes once its installer has read it.
    QTRY_COMPARE(cacheFiles(), QStringList());
}

void TestSelfUpdateEndToEnd::internationalisedUtmHost()
{
    // The SRV answer names the UTM in its ASCII form, as DNS carries internationalised names; a
    // top-level domain that Qt shows decoded ("bücher.example.com"), served only by the lab's DNS.
    REQUIRE_RELEASE_PACKAGE();
    const QByteArray aceHost = "xn--bcher-kva.example.com";
    lab::DnsmasqServer dns;
    QVERIFY(dns.start(lab::NetnsPair::current().utm,
                      "listen-address=" + QByteArray(lab::NetnsPair::UtmAddress) + "\nlocal=/example.com/\n"
                      "srv-host=_kavro-client._tcp.example.com," + aceHost + ",443,10,50\n"
                      "host-record=" + aceHost + "," + utmlab::UtmAddress.toLatin1() + "\n"));
    const TestPki::Issued identity = lab.pki.issue(QString::fromLatin1(aceHost), {"DNS:" + QString::fromLatin1(aceHost)});
    auto utm = utmlab::startUtm(identity, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(updateDemand())});
    utm->serveFile(Route, package);
    QVERIFY(startService());
    enableDeviceVpn("example.com");

    auto outcome = client->takeNext([](const QJsonObject& o) {
        return lab::isDeviceState(o, 3) && o.value("message").toString() != Updating + "Agent update required";
    }, &seen, 20000);
    QVERIFY(outcome);
    QCOMPARE(outcome->value("message").toString(), UpdateCompleted);
    QTRY_COMPARE(records().size(), 1);
    verifyInstalledRelease(records().first());
}

void TestSelfUpdateEndToEnd::refusedDownloads_data()
{
    QTest::addColumn<QByteArray>("body"); // empty: the release package is missing
    QTest::addColumn<qint64>("announcedLength"); // -1: the body's own
    QTest::addColumn<QString>("failure");

    QTemporaryDir dir;
    const QByteArray foreign = lab::buildDebPackage(dir.filePath("foreign"), "kavro-helper-tools", 1000,
                                                    AgentPackage::expectedArchitecture());
    const QByteArray otherArchitecture = lab::buildDebPackage(dir.filePath("arch"), AgentPackage::expectedName(), 1000,
                                                              AgentPackage::expectedArchitecture() == "s390x" ? "arm64" : "s390x");
    const QByteArray oversized = lab::buildAgentUpdatePackage(dir.filePath("oversized"), 1000);
    QTest::newRow("another package") << trustedKey->signedCopy(foreign, dir.path(), "foreign.deb") << qint64(-1)
                                     << "The update package is not this agent's package";
    QTest::newRow("another architecture") << trustedKey->signedCopy(otherArchitecture, dir.path(), "arch.deb") << qint64(-1)
                                          << "The update package is not this agent's package";
    QTest::newRow("past the size bound") << oversized << UpdateManager::MaximumPackageBytes + 1
                                         << "The update package is larger than 300 MB";
    const QString notNewer = "The update package is not newer than the running agent (" + AgentPackage::runningVersion() + ")";
    QTest::newRow("older release") << trustedKey->signedCopy(lab::buildAgentUpdatePackage(dir.filePath("older"), 1000, "1.0"),
                                                             dir.path(), "older.deb")
                                   << qint64(-1) << notNewer;
    QTest::newRow("running release replayed") << replayed << qint64(-1) << notNewer;
}

void TestSelfUpdateEndToEnd::refusedDownloads()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, announcedLength);
    QFETCH(QString, failure);
    if (body.isEmpty())
        REQUIRE_RELEASE_PACKAGE();
    QVERIFY(!body.isEmpty());
    auto utm = utmlab::startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(updateDemand())});
    utm->serveFile(Route, body);
    if (announcedLength >= 0)
        utm->announceLength(Route, announcedLength);
    QVERIFY(startService());
    enableDeviceVpn(utmlab::UtmHost);

    QVERIFY(waitForDeviceMessage(Updating + "Agent update required"));
    auto outcome = waitForDeviceState(3, 15000);
    QVERIFY(outcome);
    QCOMPARE(outcome->value("message").toString(), Updating + failure);
    QCOMPARE(utm->probes().last().path, Route);
    QVERIFY(client->staysSilent(500));
    QVERIFY2(!installerStarted(), "a refused package must not reach the installer");
    QCOMPARE(cacheFiles(), QStringList());
}

void TestSelfUpdateEndToEnd::updateNamedByUnprivilegedClient_data()
{
    QTest::addColumn<QByteArray>("body"); // empty: the release package, signed by the trusted key
    QTest::addColumn<bool>("installed");

    QTemporaryDir dir;
    // Packages the service would otherwise take: this agent's name and architecture.
    const QByteArray agent = lab::buildAgentUpdatePackage(dir.path(), 1000);
    const QByteArray foreign = unknownKey->signedCopy(agent, dir.path(), "unknown.deb");
    QByteArray tampered = trustedKey->signedCopy(agent, dir.path(), "tampered.deb");
    QVERIFY(!agent.isEmpty() && !foreign.isEmpty() && !tampered.isEmpty());
    // One byte of the data member, the one before the signature, changed after signing.
    const qsizetype signature = tampered.lastIndexOf("_gpgorigin");
    QVERIFY(signature > 100);
    tampered[signature - 10] = char(tampered.at(signature - 10) ^ 0x01);

    QTest::newRow("unsigned") << agent << false;
    QTest::newRow("signed by an unknown key") << foreign << false;
    QTest::newRow("member changed after signing") << tampered << false;
    QTest::newRow("signed by the trusted key") << QByteArray() << true;
}

void TestSelfUpdateEndToEnd::updateNamedByUnprivilegedClient()
{
    // Any local user may name the UTM to authorize at, and a UTM may demand an update: only the
    // administrator's key decides what the root service installs.
    QFETCH(QByteArray, body);
    QFETCH(bool, installed);
    if (body.isEmpty())
        REQUIRE_RELEASE_PACKAGE();
    auto utm = utmlab::startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(updateDemand())});
    utm->serveFile(Route, body.isEmpty() ? package : body);
    QVERIFY(startService(true));
    // The service sees an unprivileged client: it refuses it the Device VPN settings.
    client->send({{"type", "devicevpn_config_get"}});
    QVERIFY(service->waitForLog("client must run as administrator group"));

    client->send({{"type", "authorize"}, {"utm_host", utmlab::UtmHost}, {"login", "alice"}, {"password", "pw"}});
    auto outcome = client->takeNext([](const QJsonObject& o) {
        return lab::isAuthState(o, 1) || (lab::isAuthState(o, 3) && o.value("message").toString().contains("launching"));
    }, &seen, 20000);
    QVERIFY(outcome);
    QCOMPARE(utm->probes().last().path, Route);
    if (installed) {
        QTRY_COMPARE_WITH_TIMEOUT(records().size(), 1, lab::scaledMs(10000));
        verifyInstalledRelease(records().first());
    } else {
        QCOMPARE(outcome->value("message").toString(), "Agent update failed: " + NotSigned);
        QVERIFY(client->staysSilent(500));
        QVERIFY2(!installerStarted(), "a package without a trusted signature must not reach the installer");
    }
    QTRY_COMPARE(cacheFiles(), QStringList());
}

void TestSelfUpdateEndToEnd::failedInstallerResumesDeviceVpn()
{
    REQUIRE_RELEASE_PACKAGE();
    writePlan(0, 1);
    auto utm = utmlab::startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(updateDemand())});
    utm->serveFile(Route, package);
    utm->scriptAuthorized();
    QVERIFY(startService());
    enableDeviceVpn(utmlab::UtmHost);

    QVERIFY(waitForDeviceMessage(UpdateCompleted));
    QVERIFY(waitForDeviceMessage(Updating + "The update installer failed with exit code 1"));
    // Back on the first step of the back-off (5 s), as after a failed authorization.
    QVERIFY(waitForDeviceState(2, 10000));
    QCOMPARE(utm->receivedOfType("authorize").size(), 1);
    QCOMPARE(cacheFiles(), QStringList());
}

void TestSelfUpdateEndToEnd::failedLongUserSessionUpdateResumesDeviceVpn()
{
    // The user session's update outlasts the 15 s after which the Device VPN would have come
    // back, then its installer fails.
    REQUIRE_RELEASE_PACKAGE();
    writePlan(16, 1);
    auto deviceUtm = utmlab::startUtm(lab.server, utmlab::UtmAddress);
    auto userUtm = utmlab::startUtm(lab.server, utmlab::SecondAddress);
    QVERIFY(deviceUtm && userUtm);
    deviceUtm->scriptAuthorized();
    deviceUtm->scriptAuthorized();
    userUtm->on("version", {Action::send(updateDemand())});
    userUtm->serveFile(Route, package);
    QVERIFY(startService());
    enableDeviceVpn(utmlab::UtmHost);
    QVERIFY(waitForDeviceState(2));

    client->send({{"type", "authorize"}, {"utm_host", utmlab::SecondHost}, {"login", "alice"}, {"password", "pw"}});
    QVERIFY(waitForDeviceState(0));
    auto failed = client->takeNext([](const QJsonObject& o) { return lab::isAuthState(o, 1); }, &seen, 30000);
    QVERIFY(failed);
    QCOMPARE(failed->value("message").toString(), QString("Agent update failed: The update installer failed with exit code 1"));
    QVERIFY(waitForDeviceState(2, 20000));
    QCOMPARE(deviceUtm->receivedOfType("authorize").size(), 2);
}

int main(int argc, char** argv)
{
    return lab::runServiceTestInAgentNamespace<TestSelfUpdateEndToEnd>(argc, argv);
}

#include "test_self_update_e2e.moc"

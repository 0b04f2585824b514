// The Device VPN session in-process against the test UTM: the back-off it schedules after each
// failure, the wait after a failed update, the owner's start permission, and the starts it ignores.
#include "DeviceSession.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "TimeScale.h"
#include "UTMAuthorization.h"
#include "UtmLab.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using Action = TestUtm::Action;

namespace {

const QJsonObject noUpdate{{"type", "update"}, {"need_update", false}};
const QJsonObject revoked{{"type", "auth_state"}, {"authorized", false}, {"permanent", true}, {"message", "Certificate revoked"}};

int permanentFailureLines = 0;
QtMessageHandler previousHandler = nullptr;

void countFailureLines(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("DeviceVPN authorization failed:")))
        ++permanentFailureLines;
    previousHandler(type, context, message);
}

void storeProfile(bool enabled, const QString& host, const QString& certificate)
{
    QSettings settings;
    settings.setValue("device/enabled", enabled);
    settings.setValue("device/host", host);
    settings.setValue("device/localCertificate", certificate);
    settings.sync();
}

} // namespace

class TestDeviceSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retriesBackOffAndSuccessResets();
    void stopCancelsPendingRetryAndNewSeriesLogsAgain();
    void failedUpdateWaitsForTheBackOff();
    void retryRefusedWhileUserSessionHoldsTheConnection();
    void ignoredStarts();

private:
    DeviceVpnTimer* retryTimer() const { return session->findChild<DeviceVpnTimer*>(); }
    QTimer* delayTimer() const
    {
        for (QTimer* timer : session->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
            if (!qobject_cast<DeviceVpnTimer*>(timer))
                return timer;
        }
        return nullptr;
    }
    // What an expiry of the retry timer does, without waiting for it.
    void expireRetryTimer()
    {
        DeviceVpnTimer* timer = retryTimer();
        static_cast<QTimer*>(timer)->stop();
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
    }
    // The states reported so far, as "state:message".
    QStringList reported() const
    {
        QStringList states;
        for (const QList<QVariant>& arguments : *stateSpy)
            states << QString::number(int(arguments.at(0).value<DeviceVpnStates>())) + ':' + arguments.at(1).toString();
        return states;
    }

    utmlab::Lab lab;
    std::unique_ptr<TestUtm> utm;
    std::unique_ptr<DeviceSession> session;
    std::unique_ptr<QSignalSpy> stateSpy;
};

void TestDeviceSession::initTestCase()
{
    KAVRO_REQUIRE(!lab::NetnsPair::current().agent.isEmpty(), "needs root for its own network namespaces");
    QVERIFY(utmlab::setUp(lab, QStringLiteral("utm.kavro.local")));
    previousHandler = qInstallMessageHandler(countFailureLines);
}

void TestDeviceSession::init()
{
    utm = utmlab::startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    storeProfile(true, utmlab::UtmHost, lab.client.pemPath);
    session = std::make_unique<DeviceSession>(ServiceSettings{});
    stateSpy = std::make_unique<QSignalSpy>(session.get(), &DeviceSession::stateChanged);
    permanentFailureLines = 0;
}

void TestDeviceSession::cleanup()
{
    stateSpy.reset();
    session.reset();
    utm.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the removed authorization goes
}

void TestDeviceSession::retriesBackOffAndSuccessResets()
{
    for (int i = 0; i < 3; ++i) {
        utm->on("version", {Action::send(noUpdate)});
        utm->on("authorize", {Action::send(revoked)});
    }
    utm->scriptAuthorized();

    session->startAuthorization(true);
    QList<int> scheduled;
    for (int failure = 1; failure <= 3; ++failure) {
        QTRY_COMPARE_WITH_TIMEOUT(stateSpy->size(), 2 * failure, lab::scaledMs(10000));
        QVERIFY(retryTimer()->isActive());
        scheduled << retryTimer()->interval();
        expireRetryTimer();
    }
    QTRY_COMPARE_WITH_TIMEOUT(stateSpy->size(), 7, lab::scaledMs(10000));
    QCOMPARE(scheduled, (QList<int>{5000, 10000, 20000}));
    QCOMPARE(reported(), (QStringList{"1:Certificate revoked", "0:", "1:Certificate revoked", "0:",
                                      "1:Certificate revoked", "0:", "2:"}));
    QVERIFY(!retryTimer()->isActive());
    QCOMPARE(retryTimer()->interval(), 5000);
    // A permanent failure repeated by the retries is logged once.
    QCOMPARE(permanentFailureLines, 1);
}

void TestDeviceSession::stopCancelsPendingRetryAndNewSeriesLogsAgain()
{
    for (int i = 0; i < 3; ++i) {
        utm->on("version", {Action::send(noUpdate)});
        utm->on("authorize", {Action::send(revoked)});
    }
    session->startAuthorization(true);
    QTRY_COMPARE_WITH_TIMEOUT(stateSpy->size(), 2, lab::scaledMs(10000));
    expireRetryTimer();
    QTRY_COMPARE_WITH_TIMEOUT(stateSpy->size(), 4, lab::scaledMs(10000));
    QCOMPARE(retryTimer()->interval(), 10000);

    // What a user authorization does to the Device VPN: the pending retry goes, the back-off restarts.
    session->stopAuthorization(true);
    QCOMPARE(reported().last(), QString("0:"));
    QVERIFY(!retryTimer()->isActive());
    QCOMPARE(retryTimer()->interval(), 5000);
    QCOMPARE(permanentFailureLines, 1);

    // A start that resets the failure log (a delayed start) begins a new series.
    session->startAuthorization(true);
    QTRY_COMPARE_WITH_TIMEOUT(stateSpy->size(), 7, lab::scaledMs(10000));
    QCOMPARE(permanentFailureLines, 2);
    QCOMPARE(retryTimer()->interval(), 5000);
}

void TestDeviceSession::failedUpdateWaitsForTheBackOff()
{
    utm->on("version", {Action::send({{"type", "update"}, {"need_update", true}, {"download_url", "/pkg/agent.deb"}})});
    utm->scriptAuthorized();
    utm->serveFile("/pkg/agent.deb", {}, 404);

    session->startAuthorization(true);
    QTRY_COMPARE_WITH_TIMEOUT(stateSpy->size(), 3, lab::scaledMs(10000));
    QCOMPARE(reported().mid(0, 2), (QStringList{"0:", "3:Agent update required"}));
    QVERIFY2(reported().at(2).startsWith("3:") && reported().at(2).contains("Not Found"), qPrintable(reported().at(2)));

    // No new authorization yet: the retry waits its back-off.
    QVERIFY(retryTimer()->isActive());
    QCOMPARE(retryTimer()->interval(), 5000);
    lab::quietPeriod(300); // only the retry timer, held by the test, would start one
    QCOMPARE(utm->receivedOfType("version").size(), 1);

    expireRetryTimer();
    QTRY_COMPARE_WITH_TIMEOUT(stateSpy->size(), 4, lab::scaledMs(10000));
    QCOMPARE(reported().at(3), QString("2:")); // "updating" until this authorization ended
    QCOMPARE(utm->receivedOfType("version").size(), 2);
    QCOMPARE(retryTimer()->interval(), 5000);
}

void TestDeviceSession::retryRefusedWhileUserSessionHoldsTheConnection()
{
    bool userSessionHolds = false;
    session->setStartPermission([&userSessionHolds] { return !userSessionHolds; });
    utm->on("version", {Action::send({{"type", "update"}, {"need_update", true}, {"download_url", "/pkg/agent.deb"}})});
    utm->serveFile("/pkg/agent.deb", {}, 404);

    session->startAuthorization(true);
    QTRY_COMPARE_WITH_TIMEOUT(stateSpy->size(), 3, lab::scaledMs(10000));
    QVERIFY(retryTimer()->isActive());

    // A user session took the connection meanwhile (its start does not stop a running update).
    userSessionHolds = true;
    expireRetryTimer();
    QCOMPARE(reported().mid(3), QStringList{"0:"});
    QVERIFY(!retryTimer()->isActive());
    lab::quietPeriod(300); // a refused retry does nothing that could be waited for
    QCOMPARE(utm->tlsAttemptPorts().size(), 3); // the probe, the WebSocket and the download
    QCOMPARE(utm->receivedOfType("version").size(), 1);
}

void TestDeviceSession::ignoredStarts()
{
    // A disabled profile: nothing happens at all.
    storeProfile(false, utmlab::UtmHost, lab.client.pemPath);
    session->startAuthorization(true);
    lab::quietPeriod(200); // an ignored start does nothing that could be waited for
    QVERIFY(stateSpy->isEmpty());
    QVERIFY(!retryTimer()->isActive());
    QVERIFY(utm->tlsAttemptPorts().isEmpty());

    // While one authorization runs or holds the tunnel, further starts open nothing.
    storeProfile(true, utmlab::UtmHost, lab.client.pemPath);
    utm->scriptAuthorized();
    session->startAuthorization(true);
    session->startAuthorization(true);
    QTRY_COMPARE_WITH_TIMEOUT(reported(), QStringList{"2:"}, lab::scaledMs(10000));
    session->startAuthorization(true);
    lab::quietPeriod(200); // likewise
    QCOMPARE(reported(), QStringList{"2:"});
    QCOMPARE(utm->websocketPorts().size(), 1);

    // A pending delayed start is not pushed back by a second request.
    session->delayedStartDeviceSession();
    QVERIFY(delayTimer() && delayTimer()->isActive());
    const int firstRemaining = delayTimer()->remainingTime();
    QVERIFY(firstRemaining > 14000);
    lab::quietPeriod(300); // time for the timer to run down, which a restart would undo
    session->delayedStartDeviceSession();
    QVERIFY2(delayTimer()->remainingTime() <= firstRemaining - 200, qPrintable(QString::number(delayTimer()->remainingTime())));
}

int main(int argc, char** argv)
{
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
        QCoreApplication app(count, arguments);
        QCoreApplication::setOrganizationName("Kavro");
        QCoreApplication::setApplicationName("Agent");
        TestDeviceSession test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_device_session.moc"

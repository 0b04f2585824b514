/*
 * Drives the Authorization client over a real local socket against a fake service in the same
 * process, and checks both the JSON it sends and the signals it emits. Connection joins the two
 * sides: open() completes the client's opening, and deliver() sends an object and returns once the
 * client has handled it. As the socket has a fixed path in /tmp, main moves the process into a
 * private /tmp first. Cases in which the client ends the program run in a child process or under a
 * guarded event loop, and the single sign-on case uses a Kerberos realm of its own.
 */
#include "AgentTranslator.h"
#include "Authorization.h"
#include "FakeService.h"
#include "KerberosRealm.h"
#include "LogCapture.h"
#include "Prerequisite.h"
#include "PrivateTmp.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QTranslator>
#include <algorithm>
#include <memory>

namespace {

// Environment variable that tells a process it was started by terminalConfigEndsTheClient; main,
// initTestCase and that test read it.
constexpr const char* ChildMark = "KAVRO_TEST_CHILD_RUN";
// Must differ from the control subjects the tests send, because deliver() removes every recorded
// signal that carries it.
constexpr const char* ProbeSubject = "test_probe";

// The client and a fake service connected to each other, with the client's signals recorded.
struct Connection {
    // The order of these members matters: the spies attach to client and so need it built first,
    // and on destruction client goes before the service it is connected to.
    lab::FakeService service;
    Authorization client{nullptr};
    QSignalSpy states{&client, &Authorization::updateState};
    QSignalSpy ui{&client, &Authorization::messageForUi};
    QSignalSpy tray{&client, &Authorization::showTrayUI};
    QSignalSpy control{&client, &Authorization::newControlMsg};
    // Counts the emissions of firstConnect, so that a test can show it does not come twice.
    int firstConnects = 0;
    bool firstDefaultConfig = false;

    Connection()
    {
        // Using client as the context ends the connection with it, so the lambda cannot run on a
        // destroyed Connection.
        QObject::connect(&client, &Authorization::firstConnect, &client, [this](const CustomConfig::Config& config) {
            ++firstConnects;
            firstDefaultConfig = config.defaultConfig;
        });
    }

    // Listens, lets the client connect and waits for its opening (three objects).
    bool open()
    {
        // The socket must exist before the client starts, or its first attempt to connect finds
        // nothing.
        if (!service.listen())
            return false;
        client.start();
        return service.waitForClient() && service.waitForCount(3);
    }

    // Sends one object and waits until the client has handled it: the client handles objects in
    // order, so a control object sent behind it and forwarded shows it is done.
    bool deliver(const QJsonObject& object)
    {
        service.send(object);
        service.send({{"type", "control"}, {"subject", ProbeSubject}, {"value", ""}});
        // The subject is the first argument of newControlMsg.
        const auto isProbe = [](const QList<QVariant>& arguments) { return arguments.at(0).toString() == ProbeSubject; };
        const bool handled = lab::waitUntil([&] { return std::any_of(control.cbegin(), control.cend(), isProbe); });
        // Takes the probe out again, so that the sizes of control count only what the test itself
        // caused.
        control.removeIf(isProbe);
        return handled;
    }

    // Gives the newest state as a number with its text, or -1 and an empty text when none was
    // recorded since the last clear.
    std::pair<int, QString> lastState() const
    {
        if (states.isEmpty())
            return {-1, {}};
        return {int(states.last().at(0).value<States>()), states.last().at(1).toString()};
    }
};

// Runs the event loop as the application's own until the client ends it; -99 when it does not.
int runUntilExit(int timeoutMs)
{
    // The guard lives on the stack, so it stops with this function and cannot end a later event
    // loop.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
    guard.start(timeoutMs);
    // QCoreApplication::exit() only works on a running loop, so code that ends the application
    // that way has to be tested from inside exec().
    return QCoreApplication::exec();
}

// Malformed text gives an empty object instead of an error, so a typing mistake in a test shows up
// only as a failed comparison.
QJsonObject jsonObject(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class TestAuthorization : public QObject {
    Q_OBJECT

private slots:
    // main goes on even when it could not get a private /tmp, so the condition is checked here,
    // before a test touches the socket.
    void initTestCase()
    {
        // A child run shares its parent's private /tmp.
        KAVRO_REQUIRE(lab::insidePrivateTmp() || qEnvironmentVariableIsSet(ChildMark), "needs root for a private /tmp");
    }

    void openingIsVersionLocaleAndConfigRequest()
    {
        Connection c;
        QVERIFY(c.open());
        QCOMPARE(c.service.received.size(), 3);
        QCOMPARE(c.service.received.at(0),
                 jsonObject(R"({"type":"client_version","version_major":20,"version_minor":1,"version_patch":652,)"
                            R"("company_name":"Kavro"})"));
        QCOMPARE(c.service.received.at(1),
                 (QJsonObject{{"type", "client_locale"}, {"locale", QLocale::system().name()}}));
        QCOMPARE(c.service.received.at(2), jsonObject(R"({"message_type":9})"));
        // After these three objects the client waits for the service and sends nothing by itself.
        QVERIFY(c.service.staysSilent(200));
        QCOMPARE(c.lastState(), std::make_pair(7, QStringLiteral("Connected to the Service")));
        QCOMPARE(c.client.currentState(), States::Connected);
    }

    // firstConnect comes when both an authorization state and a configuration have arrived. The
    // state alone leaves the count at 0, the configuration raises it to 1, and later ones of
    // either kind leave it there.
    void firstConnectNeedsStateAndConfig()
    {
        Connection c;
        QVERIFY(c.open());
        c.deliver(jsonObject(R"({"type":"auth_state","state":0,"message":"Not authorized"})"));
        QCOMPARE(c.lastState(), std::make_pair(0, QStringLiteral("Not authorized")));
        QCOMPARE(c.firstConnects, 0);

        // Here the configuration is JSON text inside a string; other tests send it as an object,
        // and the client takes both.
        c.service.send(QJsonObject{{"message_type", 13}, {"message", R"({"default_config": true})"}});
        QTRY_COMPARE(c.firstConnects, 1);
        QVERIFY(c.firstDefaultConfig);

        // Starts after the first configuration, so the log holds only what the second one causes.
        lab::LogCapture log(QStringLiteral("kavroAuthorization"));
        c.service.send(jsonObject(R"({"message_type":13,"message":{"profiles":[]}})"));
        QTRY_COMPARE(log.messages(QtInfoMsg), QStringList{"Unexpected JSON config received. Ignoring."});
        c.deliver(jsonObject(R"({"type":"auth_state","state":0,"message":"again"})"));
        QCOMPARE(c.firstConnects, 1);
    }

    // A configuration with terminal_data makes the client end its whole process, which would end
    // this test run too. The test therefore starts its own program again for this one function,
    // and the branch below is what the child executes.
    void terminalConfigEndsTheClient()
    {
        if (qEnvironmentVariableIsSet(ChildMark)) {
            Connection c;
            QVERIFY(c.open());
            c.service.send(jsonObject(R"({"message_type":13,"message":{"terminal_data":{}}})"));
            c.service.send(jsonObject(R"({"type":"auth_state","state":0,"message":"Not authorized"})"));
            lab::quietPeriod(3000); // the client must end this process within this while
            QFAIL("the client kept running");
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Also keeps the child's main from setting up another private /tmp.
        environment.insert(QLatin1String(ChildMark), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("terminalConfigEndsTheClient")});
        QVERIFY(child.waitForFinished(lab::scaledMs(20000)));
        const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
        // A crash must not pass for the intended end, so the kind of exit is checked before the
        // code.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, output.constData());
        // Exit code 0 alone could have other causes; the logged text shows that the client ended
        // the process for this reason.
        QVERIFY2(output.contains("Service in terminal mode. Closing UI"), output.constData());
    }

    // In each row an empty uiEvent, or -1 for trayIcon or state, means that the signal must not
    // come at all. The rows with wrong types check that such a message is dropped whole, not
    // handled with default values.
    void messagesBecomeSignals_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QJsonObject>("uiEvent");
        QTest::addColumn<int>("trayIcon");
        QTest::addColumn<QString>("trayText");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("stateText");
        const QJsonObject none;
        QTest::newRow("device state without message")
            << jsonObject(R"({"type":"device_state","state":2})") << jsonObject(R"({"message_type":5,"state":2})")
            << -1 << "" << -1 << "";
        QTest::newRow("auth server") << jsonObject(R"({"type":"auth_server","message":"utm1"})")
                                     << jsonObject(R"({"message_type":6,"message":"utm1"})") << -1 << "" << -1 << "";
        QTest::newRow("numbered event passes unchanged")
            << jsonObject(R"({"message_type":14,"message":{"a":1}})")
            << jsonObject(R"({"message_type":14,"message":{"a":1}})") << -1 << "" << -1 << "";
        // A number without a known level still shows the text, as information, whereas a level
        // sent as text further down drops the message.
        QTest::newRow("unknown level is information")
            << jsonObject(R"({"type":"message","level":7,"message":"m"})") << none
            << int(QSystemTrayIcon::Information) << "Message from the Service: 'm'" << -1 << "";
        QTest::newRow("warning level") << jsonObject(R"({"type":"message","level":1,"message":"w"})") << none
                                       << int(QSystemTrayIcon::Warning) << "Message from the Service: 'w'" << -1 << "";
        QTest::newRow("error level") << jsonObject(R"({"type":"message","level":2,"message":"e"})") << none
                                     << int(QSystemTrayIcon::Critical) << "Message from the Service: 'e'" << -1 << "";
        QTest::newRow("level as text dropped") << jsonObject(R"({"type":"message","level":"2","message":"e"})")
                                               << none << -1 << "" << -1 << "";
        // Only a nonzero number in message_type selects the numbered handling; with 0, or with
        // text as in the next row, the type field decides.
        QTest::newRow("message_type 0 goes by type")
            << jsonObject(R"({"message_type":0,"type":"auth_state","state":2,"message":"ok"})") << none << -1 << ""
            << 2 << "ok";
        QTest::newRow("message_type as text goes by type")
            << jsonObject(R"({"message_type":"13","type":"auth_state","state":0,"message":"n"})") << none << -1
            << "" << 0 << "n";
        QTest::newRow("state as text dropped") << jsonObject(R"({"type":"auth_state","state":"2"})") << none << -1
                                               << "" << -1 << "";
        QTest::newRow("error without retry") << jsonObject(R"({"type":"auth_state","state":1,"message":"x"})")
                                             << none << -1 << "" << 1 << "x";
        // With permanent set, an error is reported as state 0, the unauthorized one, instead of
        // the 1 in the row above.
        QTest::newRow("permanent error") << jsonObject(R"({"type":"auth_state","state":1,"message":"x","permanent":true})")
                                         << none << -1 << "" << 0 << "x";
        // 258 is 256 + 2, so the low 8 bits leave state 2.
        QTest::newRow("state cut to 8 bits") << jsonObject(R"({"type":"auth_state","state":258,"message":"s"})")
                                             << none << -1 << "" << 2 << "s";
        QTest::newRow("type not text") << jsonObject(R"({"type":5,"state":2})") << none << -1 << "" << -1 << "";
        QTest::newRow("control without text value") << jsonObject(R"({"type":"control","subject":"x","value":1})")
                                                    << none << -1 << "" << -1 << "";
        QTest::newRow("unknown type") << jsonObject(R"({"type":"what"})") << none << -1 << "" << -1 << "";
    }

    void messagesBecomeSignals()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QJsonObject, uiEvent);
        QFETCH(int, trayIcon);
        QFETCH(QString, trayText);
        QFETCH(int, state);
        QFETCH(QString, stateText);
        Connection c;
        QVERIFY(c.open());
        // The opening has already recorded the connected state. The other spies are not cleared,
        // so their counts also show that the opening emitted nothing there.
        c.states.clear();
        QVERIFY(c.deliver(message));
        QCOMPARE(c.ui.size(), uiEvent.isEmpty() ? 0 : 1);
        if (!uiEvent.isEmpty())
            QCOMPARE(c.ui.first().first().toJsonObject(), uiEvent);
        QCOMPARE(c.tray.size(), trayIcon < 0 ? 0 : 1);
        if (trayIcon >= 0) {
            QCOMPARE(int(c.tray.first().at(0).value<QSystemTrayIcon::MessageIcon>()), trayIcon);
            QCOMPARE(c.tray.first().at(1).toString(), trayText);
        }
        QCOMPARE(c.states.size(), state < 0 ? 0 : 1);
        if (state >= 0)
            QCOMPARE(c.lastState(), std::make_pair(state, stateText));
        // The probe of deliver() is already removed, so 0 means that the message itself was not
        // forwarded as a control message.
        QCOMPARE(c.control.size(), 0);
    }

    // A 2fa_required control message has two effects: the client takes state 4 and still passes
    // the message on with its value and payload. Other subjects are only passed on.
    void secondFactorRequestSetsStateThenForwards()
    {
        Connection c;
        QVERIFY(c.open());
        c.states.clear();
        c.deliver(jsonObject(R"({"type":"control","subject":"2fa_required","value":"initial","payload":{"message":"x"}})"));
        QCOMPARE(c.lastState(), std::make_pair(4, QStringLiteral("2FA checking")));
        QTRY_COMPARE(c.control.size(), 1);
        QCOMPARE(c.control.first().at(0).toString(), QStringLiteral("2fa_required"));
        QCOMPARE(c.control.first().at(1).toString(), QStringLiteral("initial"));
        QCOMPARE(c.control.first().at(2).toJsonObject(), jsonObject(R"({"message":"x"})"));

        // The payload here is an array, not an object, so the signal carries an empty object while
        // the message still gets through.
        c.deliver(jsonObject(R"({"type":"control","subject":"isVisible","value":"","payload":[1]})"));
        QTRY_COMPARE(c.control.size(), 2);
        QCOMPARE(c.control.last().at(2).toJsonObject(), QJsonObject());
        // Still the one state from 2fa_required: the second control message changed none.
        QCOMPARE(c.states.size(), 1);
    }

    // update_auth_state only replaces the text of the state the client is already in. While it is
    // connected, state 7, an update for state 0 is dropped; once auth_state has set 0, the same
    // update is shown.
    void translatedTextReplacesOnlyTheCurrentState()
    {
        Connection c;
        QVERIFY(c.open());
        c.states.clear();
        QVERIFY(c.deliver(jsonObject(R"({"type":"update_auth_state","state":0,"message":"Не авторизован"})")));
        QCOMPARE(c.states.size(), 0);
        c.deliver(jsonObject(R"({"type":"auth_state","state":0,"message":"Not authorized"})"));
        c.deliver(jsonObject(R"({"type":"update_auth_state","state":0,"message":"Не авторизован"})"));
        QCOMPARE(c.lastState(), std::make_pair(0, QStringLiteral("Не авторизован")));
        QCOMPARE(c.client.currentState(), States::Unauthorized);
    }

    // An error with a timeout is not final: the client reports state 3 with the error in its text,
    // waits, and sends the same authorization again without a call from outside.
    void errorWithTimeoutRepeatsTheAuthorization()
    {
        Connection c;
        QVERIFY(c.open());
        // The profile has to outlive the wait, as the client goes back to it for the repetition;
        // deletedProfileIsNotRepeated shows what happens otherwise.
        ProfileInfo profile(QStringLiteral("bob"), QStringLiteral("utm1"), false, QStringLiteral("pw"), false, false);
        c.client.startAuthorization(&profile);
        QVERIFY(c.service.waitForCount(4));
        const QJsonObject authorize = jsonObject(R"({"type":"authorize","login":"bob","password":"pw","utm_host":"utm1"})");
        QCOMPARE(c.service.received.at(3), authorize);

        c.deliver(jsonObject(R"({"type":"auth_state","state":1,"message":"x","timeout":1500})"));
        QCOMPARE(c.lastState(), std::make_pair(3, QStringLiteral("Reconnecting after the error: 'x'")));
        // The quiet 400 ms prove that the repetition waits; the next line then gives it up to 3000
        // ms to come.
        QVERIFY(c.service.staysSilent(400));
        QVERIFY(c.service.waitForCount(5, 3000));
        QCOMPARE(c.service.received.at(4), authorize);
    }

    void deletedProfileIsNotRepeated()
    {
        Connection c;
        QVERIFY(c.open());
        // Held by pointer so that the test can delete it while the client is waiting to repeat.
        auto profile = std::make_unique<ProfileInfo>(QStringLiteral("bob"), QStringLiteral("utm1"), false,
                                                     QStringLiteral("pw"), false, false);
        c.client.startAuthorization(profile.get());
        QVERIFY(c.service.waitForCount(4));
        // The timer keeps whole seconds only: a shorter time may fire at once.
        c.deliver(jsonObject(R"({"type":"auth_state","state":1,"message":"x","timeout":1500})"));
        QCOMPARE(c.lastState().first, 3);
        // Deleted between the error and the repetition. The client notices this when the wait ends
        // and reports state 1, with the same text as for a null profile, instead of using the
        // freed object.
        profile.reset();
        QTRY_COMPARE(c.lastState(),
                     std::make_pair(1, QStringLiteral("runtime error: failed to convert ProfileInfoBase to concrete profile")));
        QVERIFY(c.service.staysSilent(200));
    }

    // unauthRequest() depends on whether a repetition is pending. If one is, it only cancels it
    // and tells the service nothing; if not, it sends the unauthorize object.
    void unauthorizeCancelsAPendingRepetition()
    {
        Connection c;
        QVERIFY(c.open());
        ProfileInfo profile(QStringLiteral("bob"), QStringLiteral("utm1"), false, QStringLiteral("pw"), false, false);
        c.client.startAuthorization(&profile);
        QVERIFY(c.service.waitForCount(4));
        c.deliver(jsonObject(R"({"type":"auth_state","state":1,"message":"x","timeout":500})"));
        c.client.unauthRequest();
        QCOMPARE(c.lastState(), std::make_pair(1, QStringLiteral("Reconnection request canceled")));
        // The quiet time of 800 ms is longer than the 500 ms timeout, so a repetition that was
        // still alive would show.
        QVERIFY(c.service.staysSilent(800));

        // Nothing is pending now, so the same call reaches the service.
        c.client.unauthRequest();
        QVERIFY(c.service.waitForCount(5));
        QCOMPARE(c.service.received.at(4), jsonObject(R"({"type":"unauthorize"})"));
        // The code is sent as given; no 2fa_required has to come first.
        c.client.send2FACredits(QStringLiteral("123456"));
        QVERIFY(c.service.waitForCount(6));
        QCOMPARE(c.service.received.at(5), jsonObject(R"({"type":"2fa_code","2fa_code":"123456"})"));
    }

    // The secret column is the password for the password kind and the domain for the sso kind, in
    // line with the constructor calls in the test.
    void localChecksFailBeforeSending_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty login") << "password" << "" << "pw" << "utm" << "Failed to start password authorization: 'login is empty'";
        QTest::newRow("empty password") << "password" << "bob" << "" << "utm" << "Failed to start password authorization: 'password is empty'";
        QTest::newRow("empty server") << "password" << "bob" << "pw" << "" << "Failed to start password authorization: 'Server is empty'";
        QTest::newRow("empty domain") << "sso" << "alice" << "" << "utm" << "Failed to start SSO authorization: 'domain is empty'";
        QTest::newRow("sso empty server") << "sso" << "alice" << "D" << "" << "Failed to start SSO authorization: 'Server is empty'";
        QTest::newRow("no profile") << "none" << "" << "" << "" << "runtime error: failed to convert ProfileInfoBase to concrete profile";
    }

    void localChecksFailBeforeSending()
    {
        QFETCH(QString, kind);
        QFETCH(QString, login);
        QFETCH(QString, secret);
        QFETCH(QString, host);
        QFETCH(QString, error);
        Connection c;
        QVERIFY(c.open());
        // Stays null for the kind "none", which checks that startAuthorization() accepts a null
        // pointer and reports an error.
        std::unique_ptr<ProfileInfoBase> profile;
        if (kind == QLatin1String("password"))
            profile = std::make_unique<ProfileInfo>(login, host, false, secret, false, false);
        else if (kind == QLatin1String("sso"))
            profile = std::make_unique<SSOProfileInfo>(login, host, false, secret);
        c.client.startAuthorization(profile.get());
        QCOMPARE(c.lastState(), std::make_pair(1, error));
        // The error comes from the client's own check: the service must not see an incomplete
        // request.
        QVERIFY(c.service.staysSilent(200));
    }

    // Without start() the client has no socket, and each call reports this in its own way:
    // startAuthorization() through the state, unauthRequest() through the tray message and
    // sendMessage() only in the log.
    void withoutAConnectionNothingIsSent()
    {
        Authorization client(nullptr);
        QSignalSpy states(&client, &Authorization::updateState);
        QSignalSpy tray(&client, &Authorization::showTrayUI);
        ProfileInfo profile(QStringLiteral("bob"), QStringLiteral("utm1"), false, QStringLiteral("pw"), false, false);
        client.startAuthorization(&profile);
        QCOMPARE(states.last().at(1).toString(),
                 QStringLiteral("Failed to start password authorization: 'no connection to the Service'"));
        client.unauthRequest();
        QCOMPARE(tray.last().at(1).toString(),
                 QStringLiteral("Failed to start unauthorization: 'no connection to the Service'"));
        lab::LogCapture log(QStringLiteral("kavroAuthorization"));
        client.sendMessage(QJsonObject{{"type", "x"}});
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{"error. server socket is NULL"});
    }

    // The texts are translated when the signals are emitted, so the translator has to be installed
    // before the calls, but no longer for the comparisons.
    void textsComeInTheUsersLanguage()
    {
        QTranslator* russian = AgentTranslator::getTranslator(QStringLiteral("ru_RU"));
        QVERIFY(russian);
        QCoreApplication::installTranslator(russian);
        Authorization client(nullptr);
        QSignalSpy states(&client, &Authorization::updateState);
        QSignalSpy tray(&client, &Authorization::showTrayUI);
        client.startAuthorization(nullptr);
        client.unauthRequest();
        // This text would need an error from a service to appear, so it is looked up directly; the
        // context must be the class name for the lookup to succeed.
        const QString retry = QCoreApplication::translate("Authorization", "Reconnecting after the error: '%1'");
        // Removed before the comparisons, because a failing one leaves the function at once and
        // would keep later tests in Russian.
        QCoreApplication::removeTranslator(russian);
        delete russian;
        QCOMPARE(states.last().at(1).toString(),
                 QStringLiteral("ошибка времени выполнения: не удалось преобразовать ProfileInfoBase в конкретный профиль"));
        QCOMPARE(tray.last().at(1).toString(),
                 QStringLiteral("Не удалось начать деавторизацию: 'связь со Службой не установлена'"));
        QCOMPARE(retry, QStringLiteral("Переподключение после ошибки: '%1'"));
    }

    // When the service goes away, the client reports state 5, tells the user interface that the
    // VPN is off, and connects again by itself. The first connection is completed beforehand, to
    // show that firstConnect is not repeated after the return.
    void lostServiceIsReconnected()
    {
        Connection c;
        QVERIFY(c.open());
        c.deliver(jsonObject(R"({"type":"auth_state","state":0,"message":"Not authorized"})"));
        c.service.send(QJsonObject{{"message_type", 13}, {"message", R"({"default_config": true})"}});
        QTRY_COMPARE(c.firstConnects, 1);
        c.states.clear();
        c.ui.clear();
        c.service.dropClient();
        QTRY_VERIFY(!c.states.isEmpty());
        QCOMPARE(c.lastState(), std::make_pair(5, QStringLiteral("Restarting the connection to the Service")));
        QTRY_VERIFY(!c.ui.isEmpty());
        QCOMPARE(c.ui.last().first().toJsonObject(), jsonObject(R"({"message_type":4,"device_vpn_enabled":false})"));

        // A new connection 5000 ms later sends the opening again.
        QElapsedTimer elapsed;
        elapsed.start();
        // The list of received objects runs on over both connections, so 3 + 3 makes six.
        QVERIFY(c.service.waitForCount(6, 8000));
        // The clock starts only after the signals of the loss were seen, so a little less than
        // 5000 ms has to be accepted.
        QVERIFY2(elapsed.elapsed() >= 4500, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(c.service.connections, 2);
        QCOMPARE(c.service.received.at(5), jsonObject(R"({"message_type":9})"));
        c.service.send(QJsonObject{{"message_type", 13}, {"message", R"({"default_config": true})"}});
        // Objects are handled in order, so when this returns the configuration before it is done
        // too, and the count can be compared at once.
        c.deliver(jsonObject(R"({"type":"auth_state","state":0,"message":"Not authorized"})"));
        QCOMPARE(c.firstConnects, 1);
    }

    // Follows one single sign-on: the authorization names the domain, the service asks for a
    // token, and the client makes one from the realm's ticket. Then a bad reply, and a request
    // after the context is gone, must each end in an unauthorize object and a tray message.
    void kerberosExchange()
    {
        KerberosRealm realm;
        QString error;
        QVERIFY2(realm.start(&error), qPrintable(error));
        Connection c;
        QVERIFY(c.open());
        SSOProfileInfo profile(QStringLiteral("alice"), QStringLiteral("utm1"), false, QStringLiteral("TEST.LOCAL"));
        c.client.startAuthorization(&profile);
        QVERIFY(c.service.waitForCount(4));
        QCOMPARE(c.service.received.at(3), jsonObject(R"({"type":"sso_authorize","utm_host":"utm1","dc_domain":"TEST.LOCAL"})"));
        // The client keeps its Kerberos context only while it is in this processing state, so the
        // state comes before the token request.
        c.deliver(jsonObject(R"({"type":"auth_state","state":3,"message":"Processing"})"));

        c.service.send(jsonObject(R"({"type":"sso_gentoken","utm_domain":"utm.test","access_token":""})"));
        QVERIFY(c.service.waitForCount(5));
        QCOMPARE(c.service.received.at(4).value("type").toString(), QStringLiteral("sso_token"));
        // The realm itself checks the token and names the user in it, so this proves a valid
        // ticket and not just some text.
        QCOMPARE(realm.accept(c.service.received.at(4).value("token").toString(), &error),
                 QStringLiteral("alice@TEST.LOCAL"));

        // The context waits for the UTM's proof: a reply that is none fails it and asks the
        // service to unauthorize.
        c.service.send(jsonObject(R"({"type":"sso_gentoken","utm_domain":"","access_token":"AAAA"})"));
        QVERIFY(c.service.waitForCount(6));
        QCOMPARE(c.service.received.at(5), jsonObject(R"({"type":"unauthorize"})"));
        QTRY_COMPARE(c.tray.size(), 1);
        // Only the beginning is compared, since the rest is the error text of the Kerberos
        // library.
        QVERIFY2(c.tray.last().at(1).toString().startsWith(
                     QStringLiteral("SSOGenToken failed: 'genTokenInternal: gss_init_sec_context failed, error: ")),
                 qPrintable(c.tray.last().at(1).toString()));

        // Leaving the processing state drops the context.
        c.deliver(jsonObject(R"({"type":"auth_state","state":0,"message":"Not authorized"})"));
        // The same request that produced a token before now fails, because the context no longer
        // exists.
        c.service.send(jsonObject(R"({"type":"sso_gentoken","utm_domain":"utm.test","access_token":""})"));
        QVERIFY(c.service.waitForCount(7));
        QCOMPARE(c.service.received.at(6), jsonObject(R"({"type":"unauthorize"})"));
        QTRY_COMPARE(c.tray.size(), 2);
        QCOMPARE(c.tray.last().at(1).toString(), QStringLiteral("SSO authorization context is not allocated"));
    }

    // The client checks which user runs the other end of the socket. Here it is an unprivileged
    // one, so the client must log the error, end the application with 1 and send nothing.
    void serviceMustRunAsAdministrator()
    {
        // A socket left by an earlier test would satisfy the wait for the file below before the
        // new listener is ready.
        QFile::remove(QStringLiteral("/tmp/Kavro"));
        QProcess peer;
        // socat copies in one direction only, from the socket to its output, so that output is
        // exactly what the client sent.
        peer.start(QStringLiteral("setpriv"),
                   {"--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-u",
                    "UNIX-LISTEN:/tmp/Kavro,unlink-early", "STDOUT"});
        QVERIFY(peer.waitForStarted(lab::scaledMs(30000)));
        QTRY_VERIFY(QFile::exists(QStringLiteral("/tmp/Kavro")));
        lab::LogCapture log(QStringLiteral("kavroAuthorization"));
        {
            // The inner block destroys the client and closes its connection; only then does socat
            // reach the end of its input and finish.
            Authorization client(nullptr);
            client.start();
            // 1 is the client's own exit code; -99 would mean that it never ended the loop.
            QCOMPARE(runUntilExit(5000), 1);
        }
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{"The service must be run as administrators group."});
        QVERIFY(peer.waitForFinished(lab::scaledMs(5000)));
        // Empty output shows that the refusal came before even the opening objects were sent.
        QCOMPARE(peer.readAllStandardOutput(), QByteArray());
    }
};

int main(int argc, char** argv)
{
    QString error;
    // Done before the application and the test exist, so that no socket is opened in the shared
    // /tmp. A failure is only printed here; initTestCase decides what it means for the run.
    if (!qEnvironmentVariableIsSet(ChildMark) && !lab::enterPrivateTmp(&error))
        std::fprintf(stderr, "no private /tmp: %s\n", qPrintable(error));
    QCoreApplication app(argc, argv);
    TestAuthorization test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_authorization.moc"

// The lab of scripts/run.sh, headless: the profile its administrator configuration holds is
// authorized at the lab's UTM, a ping crosses the WireGuard tunnel, the statistics count it, and
// Ctrl-C leaves no namespace, folder, peer or process behind.
#include "AgentServiceChannel.h"
#include "ChannelClient.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "PrivateTmp.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <signal.h>
#include <unistd.h>

namespace {

const QString LabUtmAddress = QStringLiteral("192.0.2.1");
const QString PeerTunnelAddress = QStringLiteral("10.99.0.1");
constexpr int GetJsonConfig = 9;
constexpr int GetJsonConfigResponse = 13;
constexpr int WgStatistics = 1;

// Every process whose environment or command line names the folder.
QStringList processesMentioning(const QString& folder)
{
    QStringList found;
    const QByteArray needle = folder.toUtf8();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        entry.toInt(&isPid);
        if (!isPid)
            continue;
        for (const char* part : {"/environ", "/cmdline"}) {
            QFile file(QStringLiteral("/proc/") + entry + QLatin1String(part));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
                found << entry;
        }
    }
    return found;
}

} // namespace

class TestLabScript : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void oneConnectionAndNothingLeft();

private:
    QString outputValue(const QString& label) const;
    void stopScript();

    QProcess script;
    QByteArray output;
};

void TestLabScript::initTestCase()
{
    KAVRO_REQUIRE(lab::insidePrivateTmp(), "needs root for the lab's namespaces and a private /tmp");
    connect(&script, &QProcess::readyReadStandardOutput, this, [this] {
        const QByteArray chunk = script.readAllStandardOutput();
        output += chunk;
    });
}

void TestLabScript::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "lab output:\n" << output;
    stopScript();
}

QString TestLabScript::outputValue(const QString& label) const
{
    const QRegularExpression line(QStringLiteral("^\\s*%1:\\s*(\\S+)").arg(QRegularExpression::escape(label)),
                                  QRegularExpression::MultilineOption);
    return line.match(QString::fromUtf8(output)).captured(1);
}

void TestLabScript::stopScript()
{
    if (script.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(script.processId()), SIGINT); // what Ctrl-C sends
    if (!script.waitForFinished(lab::scaledMs(60000))) {
        script.kill();
        script.waitForFinished(lab::scaledMs(5000));
    }
}

void TestLabScript::oneConnectionAndNothingLeft()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    script.setProcessEnvironment(environment);
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString buildDir = QDir(QStringLiteral(KAVRO_BIN_DIR "/..")).absolutePath();
    script.start(QStringLiteral("bash"),
                 {QStringLiteral(KAVRO_SOURCE_DIR "/scripts/run.sh"), QStringLiteral("--no-setup"),
                  QStringLiteral("--build-dir"), buildDir});
    QTRY_VERIFY_WITH_TIMEOUT(output.contains("Lab ready.") || script.state() == QProcess::NotRunning, lab::scaledMs(60000));
    QVERIFY2(output.contains("Lab ready."), "the lab did not come up");
    const QString agentNamespace = outputValue(QStringLiteral("agent namespace"));
    const QString utmNamespace = outputValue(QStringLiteral("UTM namespace"));
    const QString labFolder = QFileInfo(outputValue(QStringLiteral("service log"))).path();
    QVERIFY(!agentNamespace.isEmpty() && !utmNamespace.isEmpty());
    QVERIFY(labFolder.startsWith(QStringLiteral("/tmp/kavro-lab.")));
    const QString peerSocket = QStringLiteral("/var/run/wireguard/klw%1.sock").arg(script.processId());
    QVERIFY(QFileInfo::exists(peerSocket));

    {
        lab::ChannelClient client;
        QVERIFY(lab::connectAndAwaitGreeting(client));
        // The administrator configuration the script set is the one clients are given.
        client.send({{"message_type", GetJsonConfig}});
        const auto configuration = client.waitForMessageType(GetJsonConfigResponse);
        QVERIFY(configuration);
        const QByteArray configurationText = QJsonDocument(*configuration).toJson(QJsonDocument::Compact);
        QVERIFY2(configurationText.contains("Lab UTM") && configurationText.contains(LabUtmAddress.toUtf8()),
                 configurationText.constData());

        const qsizetype from = client.received.size();
        client.send({{"type", "authorize"}, {"utm_host", LabUtmAddress}, {"login", "alice"}, {"password", "lab"}});
        const auto authorized
            = client.waitFor([](const QJsonObject& o) { return lab::isAuthState(o, 2); }, 30000, from);
        QVERIFY(authorized);
        QCOMPARE(authorized->value("message").toString(), QString("Successfully authorized"));

        QByteArray ping;
        QVERIFY2(lab::run(QStringLiteral("ip"),
                          {"netns", "exec", agentNamespace, "ping", "-c", "3", "-i", "0.2", "-W", "2", PeerTunnelAddress},
                          &ping, 20000),
                 ping.constData());
        // The statistics the client shows count traffic both ways.
        QVERIFY(client.waitFor(
            [](const QJsonObject& o) {
                const QJsonObject stats = o.value("wireguard_statictic_object").toObject();
                return o.value("message_type").toInt() == WgStatistics && stats.value("rx_bytes").toInteger() > 0
                    && stats.value("tx_bytes").toInteger() > 0;
            },
            5000, from));
    }

    stopScript();
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    QVERIFY(output.contains("Lab removed."));
    const QString namespaces = lab::commandOutput(QStringLiteral("ip"), {"netns", "list"});
    QVERIFY2(!namespaces.contains(agentNamespace) && !namespaces.contains(utmNamespace), qPrintable(namespaces));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/etc/netns/") + agentNamespace));
    QVERIFY(!QFileInfo::exists(labFolder));
    QVERIFY(!QFileInfo::exists(peerSocket));
    QCOMPARE(processesMentioning(labFolder), QStringList());
    QLocalSocket service;
    service.connectToServer(QStringLiteral("/tmp/Kavro"));
    QVERIFY(!service.waitForConnected(1000));
}

int main(int argc, char** argv)
{
    QString error;
    if (::geteuid() == 0 && !lab::enterPrivateTmp(&error))
        qWarning().noquote() << "no private /tmp:" << error;
    QCoreApplication app(argc, argv);
    TestLabScript test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_lab_script.moc"

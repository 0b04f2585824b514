// Start-up, one-client-at-a-time serving and the self-ending paths of the real agent-service.

#include "ChangeRecord.h"
#include "Prerequisite.h"
#include "PrivateTmpTestMain.h"
#include "ServiceTestSupport.h"
#include "StopProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace servicetest;

namespace {

const char* const socketPath = "/tmp/Kavro";
const QString storedConfigKey = QStringLiteral("20.1.652.0/JsonConfig/customConfig");

// The service's socket as an address for bind or connect.
sockaddr_un serviceAddress()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof(address.sun_path) - 1);
    return address;
}

// A socket file as a killed run leaves it: bound, then closed without unlinking.
bool leaveStaleSocketFile()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = serviceAddress();
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// A process listening at the socket's name, bound (and so owning the file) as one user and
// listening as another; it stays until killed.
class Listener {
public:
    Listener(uid_t bindingUser, uid_t listeningUser)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            // Only system calls from here on.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = serviceAddress();
            const bool listening = ::setresgid(bindingUser, bindingUser, 0) == 0
                && ::setresuid(bindingUser, bindingUser, 0) == 0
                && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                && ::setresuid(0, 0, 0) == 0 && ::setresgid(listeningUser, listeningUser, listeningUser) == 0
                && ::setresuid(listeningUser, listeningUser, listeningUser) == 0 && ::listen(fd, 8) == 0;
            const char answer = listening ? '1' : '0';
            if (::write(ready[1], &answer, 1) != 1 || !listening)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char answer = 0;
        listening = pid > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
        ::close(ready[0]);
    }
    ~Listener()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listening = false;

private:
    pid_t pid = -1;
};

// Whether someone holds the service's instance lock on the folder.
bool lockIsHeld(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0)
        ::close(fd);
    return held;
}

ino_t inodeOf(const char* path)
{
    struct stat status{};
    return ::lstat(path, &status) == 0 ? status.st_ino : 0;
}

// What the service swapped out of the socket's name and failed to remove.
QString swappedOutLeftovers()
{
    return QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("Kavro.*")}, QDir::AllEntries | QDir::System | QDir::Hidden).join(' ');
}

} // namespace

class TestServiceStartup : public QObject {
    Q_OBJECT

    std::unique_ptr<lab::ServiceProcess> service;

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(lab::insidePrivateTmp(), "needs root for a private /tmp");
    }

    void init()
    {
        QFile::remove(QString::fromLatin1(socketPath));
        QDir(QString::fromLatin1(socketPath)).removeRecursively();
        service = std::make_unique<lab::ServiceProcess>(agentServicePath());
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "service log:\n" + QString::fromUtf8(service->log());
        service.reset();
    }

    void helpEndsWithSuccess()
    {
        QVERIFY(!service->start({QStringLiteral("--help")}, 5000));
        QVERIFY(service->waitForFinished());
        QCOMPARE(service->exitCode(), 0);
        QVERIFY(service->log().contains("ignore-ssl-errors"));
    }

    void staleSocketFileIsReplaced()
    {
        QVERIFY(leaveStaleSocketFile());
        QVERIFY(service->start());
        lab::ChannelClient client;
        QVERIFY(connectServed(client));
    }

    // Whatever another user put at the socket's name is taken back; a link is removed, never
    // followed, and its target stays as it was.
    void occupiedSocketPathIsTakenBack_data()
    {
        QTest::addColumn<QString>("occupant");
        QTest::newRow("folder with content") << QStringLiteral("folder");
        QTest::newRow("regular file") << QStringLiteral("file");
        QTest::newRow("link to a file") << QStringLiteral("link");
        QTest::newRow("link to a folder") << QStringLiteral("folder link");
        QTest::newRow("dangling link") << QStringLiteral("dangling link");
    }

    void occupiedSocketPathIsTakenBack()
    {
        QFETCH(QString, occupant);
        const QString path = QString::fromLatin1(socketPath);
        const QString target = QStringLiteral("/tmp/precious");
        QFile::remove(target);
        QDir(target).removeRecursively();
        if (occupant == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inner/deeper")));
            QVERIFY(QFile::link(QStringLiteral("/etc"), path + QStringLiteral("/inner/etc")));
        } else if (occupant == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("squatter");
        } else if (occupant == QLatin1String("folder link")) {
            QVERIFY(QDir().mkpath(target + QStringLiteral("/kept")));
            QVERIFY(QFile::link(target, path));
        } else {
            if (occupant == QLatin1String("link")) {
                QFile file(target);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("must stay");
            }
            QVERIFY(QFile::link(target, path));
        }
        QVERIFY(::lchown(socketPath, 65534, 65534) == 0);

        QVERIFY(service->start());
        lab::ChannelClient client;
        QVERIFY(connectServed(client));
        QVERIFY(QFileInfo(path).isSymLink() == false);
        QVERIFY2(swappedOutLeftovers().isEmpty(), qPrintable(swappedOutLeftovers()));
        if (occupant == QLatin1String("link")) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("must stay"));
        }
        if (occupant == QLatin1String("folder link"))
            QVERIFY(QDir(target + QStringLiteral("/kept")).exists());
        QVERIFY(QFileInfo::exists(QStringLiteral("/etc/passwd")));
        QFile::remove(target);
        QDir(target).removeRecursively();
    }

    // A service running as root that listens at the name keeps it, and the new one ends; what a
    // process of another user listens on is taken back.
    void listenerAtTheNameIsLeftOnlyToRoot_data()
    {
        QTest::addColumn<uint>("bindingUser");
        QTest::addColumn<uint>("listeningUser");
        QTest::addColumn<bool>("keepsTheName");
        QTest::newRow("another service, as root") << 0u << 0u << true;
        QTest::newRow("another user's socket") << 65534u << 65534u << false;
        QTest::newRow("root's socket file, another user listening") << 0u << 65534u << false;
    }

    void listenerAtTheNameIsLeftOnlyToRoot()
    {
        QFETCH(uint, bindingUser);
        QFETCH(uint, listeningUser);
        QFETCH(bool, keepsTheName);
        Listener listener(bindingUser, listeningUser);
        QVERIFY(listener.listening);
        const ino_t occupant = inodeOf(socketPath);
        QVERIFY(occupant != 0);

        QCOMPARE(service->start(), !keepsTheName);
        if (keepsTheName) {
            QVERIFY(service->waitForFinished());
            QCOMPARE(service->exitStatus(), QProcess::NormalExit);
            QCOMPARE(service->exitCode(), 1);
            QVERIFY2(service->log().contains("Another service already listens on /tmp/Kavro"), service->log().constData());
            QCOMPARE(inodeOf(socketPath), occupant);
            QVERIFY2(swappedOutLeftovers().isEmpty(), qPrintable(swappedOutLeftovers()));
            return;
        }
        lab::ChannelClient client;
        QVERIFY(connectServed(client));
        QVERIFY(service->isRunning());
    }

    // A run that was just killed may hold the instance lock a moment longer (until its
    // descriptors are closed): the next start waits for it instead of refusing.
    void startWaitsForTheLockOfAnEndingRun()
    {
        const QString folder = ChangeRecord::folder();
        QVERIFY(QDir().mkpath(folder));
        QProcess holder;
        holder.start(QStringLiteral("flock"), {QStringLiteral("--exclusive"), folder, QStringLiteral("sleep"), QStringLiteral("1")});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY(lockIsHeld(folder));
        QVERIFY(service->start());
        lab::ChannelClient client;
        QVERIFY(connectServed(client));
        holder.waitForFinished(); // false when it has ended already
        QCOMPARE(holder.state(), QProcess::NotRunning);
        QCOMPARE(holder.exitCode(), 0);
        QVERIFY(service->isRunning());
    }

    // Another user keeps putting a folder, a file and a link at the socket's name (each only
    // while the name is free, then removing it again): every start still serves clients.
    void startsWhileAnotherUserKeepsTakingTheName()
    {
        const QString path = QString::fromLatin1(socketPath);
        std::vector<std::unique_ptr<QProcess>> racers;
        auto stopRacers = qScopeGuard([&] {
            for (auto& racer : racers)
                lab::stopProcess(*racer);
        });
        for (const char* kind : {"squat-folder", "squat-file", "squat-link"}) {
            racers.push_back(std::make_unique<QProcess>());
            startAsNobody(*racers.back(), QStringLiteral(KAVRO_HOSTILE_CLIENT_PATH), {QLatin1String(kind), QStringLiteral("300")});
            QVERIFY(racers.back()->waitForStarted());
        }
        // The name flickers, so a sighting is latched: checking it again could miss it.
        bool racerSeen = false;
        const auto racerHoldsTheName = [&] {
            struct stat status {};
            racerSeen = racerSeen || (::lstat(socketPath, &status) == 0 && status.st_uid == 65534);
            return racerSeen;
        };
        QTRY_VERIFY(racerHoldsTheName());

        for (int run = 1; run <= 5; ++run) {
            // It may see the name change before the service has it: the client below decides.
            service->start();
            // The wait starts with the process, not with its listening: a loaded machine gets time.
            lab::ChannelClient client;
            QVERIFY2(client.connectToService(20000) && client.waitForType(QStringLiteral("device_state")),
                     qPrintable(QStringLiteral("start %1 serves no client").arg(run)));
            QVERIFY(service->isRunning());
            client.disconnectFromService();
            service->stop();
        }
        for (auto& racer : racers)
            QCOMPARE(racer->state(), QProcess::Running);
        stopRacers.dismiss();
        for (auto& racer : racers)
            lab::stopProcess(*racer);
        QVERIFY2(swappedOutLeftovers().isEmpty(), qPrintable(swappedOutLeftovers()));
    }

    // Run as its unit runs it, the service may not write into another user's folder: the folder
    // is swapped out within /tmp itself (moving it elsewhere would rewrite its ".."), and what
    // cannot be removed is left there.
    void takesTheNameWithTheUnitsCapabilitiesOnly()
    {
        const QString path = QString::fromLatin1(socketPath);
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inner")));
        QFile file(path + QStringLiteral("/inner/file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        for (const QString& entry : {path, path + QStringLiteral("/inner"), file.fileName()}) {
            QVERIFY(::chown(QFile::encodeName(entry).constData(), 65534, 65534) == 0);
            QVERIFY(::chmod(QFile::encodeName(entry).constData(), 0700) == 0);
        }
        auto removeLeftovers = qScopeGuard([] {
            for (const QString& name : swappedOutLeftovers().split(' ', Qt::SkipEmptyParts))
                QDir(QStringLiteral("/tmp/") + name).removeRecursively();
        });

        lab::ServiceProcess restricted(QStringLiteral("/usr/bin/setpriv"));
        QVERIFY(restricted.start({QStringLiteral("--bounding-set=-all,+net_admin,+dac_read_search"), agentServicePath()}));
        lab::ChannelClient client;
        QVERIFY(connectServed(client));
        QVERIFY2(restricted.log().contains("could not all be removed"), restricted.log().constData());
        QVERIFY(!swappedOutLeftovers().isEmpty());
    }

    void listenFailureEndsWithFailure()
    {
        // A folder that is a mount point can be neither moved nor removed.
        const QString path = QString::fromLatin1(socketPath);
        QVERIFY(QDir().mkpath(path));
        QCOMPARE(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), path, path}), 0);
        const bool started = service->start();
        const bool finished = service->waitForFinished();
        QCOMPARE(QProcess::execute(QStringLiteral("umount"), {path}), 0);
        QVERIFY(!started);
        QVERIFY(finished);
        QVERIFY(service->exitCode() != 0);
        QVERIFY(service->log().contains("Failed to listen on server socket"));
    }

    // The logging rules are in force before anything logs.
    void noDebugLinesWithoutDebugOption_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("help") << QStringList{QStringLiteral("--help")};
        QTest::newRow("ordinary start") << QStringList{};
    }

    void noDebugLinesWithoutDebugOption()
    {
        QFETCH(QStringList, arguments);
        const bool listening = service->start(arguments, 5000);
        if (listening) {
            lab::ChannelClient client;
            QVERIFY(connectServed(client));
            service->stop();
        }
        QVERIFY(service->waitForFinished());
        const QByteArray log = service->log();
        // Before the rules, a debug line would come in Qt's plain format, without the level word.
        QVERIFY2(!log.startsWith("debug [") && !log.contains("\ndebug ["), log.constData());
        QVERIFY2(!log.contains("Runtime SSL Version"), log.constData());
        QVERIFY(log.contains(listening ? "Service version: 20.1.652.0" : "ignore-ssl-errors"));
    }

    // SIGUSR1 wakes the tunnels' workers; one from outside must not end the service, also
    // before the first tunnel.
    void outsideWakeSignalDoesNothing()
    {
        QVERIFY(service->start());
        service->sendSignal(SIGUSR1);
        lab::ChannelClient client;
        QVERIFY(connectServed(client));
        QVERIFY(service->isRunning());
    }

    void secondClientIsTurnedAway()
    {
        QVERIFY(service->start());
        lab::ChannelClient first;
        QVERIFY(connectServed(first));
        const qsizetype from = first.received.size();

        // A refused client that sends its request a moment after connecting can still send it
        // and then read the refusal: the service does not close under it at once.
        const int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto closeLate = qScopeGuard([late] { ::close(late); });
        sockaddr_un address = serviceAddress();
        QVERIFY(::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        QTRY_VERIFY(service->log().contains("sendDenySecondSession"));
        lab::quietPeriod(300); // only a while shows that the service does not close at once
        const char request[] = "{\"message_type\":10}\n";
        QVERIFY2(::send(late, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1), std::strerror(errno));
        char answer[256] = {};
        QVERIFY(::recv(late, answer, sizeof answer - 1, 0) > 0);
        QVERIFY2(QByteArray(answer).contains("isRunning"), answer);
        closeLate.dismiss();
        ::close(late);

        lab::ChannelClient second;
        QVERIFY(second.connectToService());
        QVERIFY(second.waitForDisconnected());
        QCOMPARE(second.received,
                 QList<QJsonObject>{json(R"({"type":"control","subject":"isRunning","value":"Application is already running"})")});

        QVERIFY(first.waitForType(QStringLiteral("control"), 5000, from));
        QCOMPARE(first.received.at(from), json(R"({"type":"control","subject":"isVisible","value":"show"})"));
        first.send(json(R"({"message_type":10})"));
        QVERIFY(first.waitForMessageType(14));

        // Once the first has gone, the next client is served from the start.
        first.disconnectFromService();
        QVERIFY(service->waitForLog("client disconnected, socket:"));
        lab::ChannelClient third;
        QVERIFY(third.connectToService());
        QVERIFY(third.waitForCount(3));
        QCOMPARE(third.received.first().value("type").toString(), QStringLiteral("auth_state"));
        QVERIFY(service->isRunning());
    }

    void clientWithSocketErrorIsReplaced()
    {
        QVERIFY(service->start());
        lab::ChannelClient broken;
        QVERIFY(connectServed(broken));
        broken.sendLine("this is not JSON\n");
        QVERIFY(service->waitForLog("socket error"));

        // Its session is gone: the next client is served and the old connection closed.
        lab::ChannelClient next;
        QVERIFY(connectServed(next));
        QVERIFY(broken.waitForDisconnected());
        QVERIFY(service->isRunning());
    }

    void clientLeavingDuringItsRequestsIsSurvived()
    {
        QVERIFY(service->start());
        {
            lab::ChannelClient leaving;
            QVERIFY(connectServed(leaving));
            QByteArray burst;
            for (int i = 0; i < 200; ++i)
                burst += R"({"type":"unauthorize"})" "\n";
            leaving.sendLine(burst);
        }
        QVERIFY(service->waitForLog("client disconnected, socket:"));
        lab::ChannelClient next;
        QVERIFY(connectServed(next));
        QVERIFY(service->isRunning());
    }

    void terminalConfigurationRestartsService()
    {
        QVERIFY(service->start());
        lab::ChannelClient client;
        QVERIFY(connectServed(client));
        const QJsonObject terminal = json(R"({"message_type":7,"message":{"terminal_data":
            {"type":"device","server":"utm.corp.test","cert_data":"/etc/kavro/device.pem"}}})");
        client.send(terminal);
        QVERIFY(service->waitForFinished());
        QCOMPARE(service->exitStatus(), QProcess::NormalExit);
        QCOMPARE(service->exitCode(), 0);
        QVERIFY(!client.waitForMessageType(11, 200));
        QVERIFY(service->userSetting(storedConfigKey).toString().contains("terminal_data"));

        // As the service manager would: the next run keeps the Device VPN off.
        QVERIFY(service->start());
        QVERIFY(service->waitForLog("Service in terminal mode. Unable to start device session."));
    }
};

KAVRO_PRIVATE_TMP_TEST_MAIN(TestServiceStartup)
#include "test_service_startup.moc"

/*
 * Runs a PipeServer in a private runtime folder and checks its naming, message forwarding,
 * connection lifetime and refusal of other users. Before each test, init points XDG_RUNTIME_DIR at
 * that folder and derives the server name from the process id, so parallel runs do not meet.
 * Clients find the server through userServerName, whose answer depends on the variable and on the
 * folder's mode at the time of the call. Open connections are counted as TLocalSocket children of
 * the server.
 */
#include "ConnectAsUser.h"
#include "PipeServer.h"
#include "Prerequisite.h"
#include "TimeScale.h"
#include "TLocalSocket.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sends one message and tells whether the server then closed the connection unread
// (0: closed by the server, 1: still open after 10 s).
int sendAndWaitForClose(int fd)
{
    const char message[] = "{\"type\":0}\n";
    // The terminating null byte is left out: 11 of the array's 12 bytes are sent.
    if (write(fd, message, sizeof(message) - 1) < 0)
        return 0;
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char byte;
    // End of file or an error such as a reset gives 0. A read that timed out fails with EAGAIN and
    // gives 1, as does a byte received.
    return read(fd, &byte, 1) <= 0 && errno != EAGAIN ? 0 : 1;
}

} // namespace

class TestPipeServer : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(runtime.isValid());
        // Set anew for each test, because serverIsPerUser removes the variable.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        name = QStringLiteral("KavroPipeServer-%1").arg(getpid());
    }

    void serverIsPerUser()
    {
        QCOMPARE(PipeServer::userServerName(name), runtime.filePath(name));
        // A runtime folder others may enter is not private: fall back to a per-uid name.
        chmod(QFile::encodeName(runtime.path()).constData(), 0755);
        // For a name KavroPipeServer-4321 and uid 1000 the result ends in
        // KavroPipeServer-4321-1000.
        QVERIFY(PipeServer::userServerName(name).endsWith(name + QLatin1Char('-') + QString::number(geteuid())));
        // Private again, so the missing variable is the only cause of the fallback checked next,
        // and later tests get the folder as it was.
        chmod(QFile::encodeName(runtime.path()).constData(), 0700);
        qunsetenv("XDG_RUNTIME_DIR");
        QCOMPARE(PipeServer::userServerName(name),
                 QDir::tempPath() + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(geteuid()));
    }

    void messagesFromEveryConnectionAreForwarded()
    {
        PipeServer server;
        QVERIFY(server.start(name));
        QSignalSpy spy(&server, &PipeServer::newMessage);
        TLocalSocket first(new QLocalSocket);
        TLocalSocket second(new QLocalSocket);
        first.connectToServer(PipeServer::userServerName(name));
        second.connectToServer(PipeServer::userServerName(name));
        QVERIFY(first.waitForConnected(lab::scaledMs(5000)) && second.waitForConnected(lab::scaledMs(5000)));
        first.sendMessage({{"type", 0}});
        second.sendMessage({{"x", 1}});
        QTRY_COMPARE(spy.size(), 2);
        // Messages from separate connections may arrive in either order, so each is searched for
        // instead of expected at an index.
        QList<QJsonObject> received{spy.at(0).at(0).toJsonObject(), spy.at(1).at(0).toJsonObject()};
        QVERIFY(received.contains(QJsonObject{{"type", 0}}));
        QVERIFY(received.contains(QJsonObject{{"x", 1}}));
    }

    void secondStartFailsAndKeepsListening()
    {
        PipeServer server;
        QVERIFY(server.start(name));
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("Server socket is already listening. Server name: ") + name));
        QVERIFY(!server.start(name));
        QLocalSocket client;
        client.connectToServer(PipeServer::userServerName(name));
        // A client that connects after the refused start proves that the first listener was not
        // torn down.
        QVERIFY(client.waitForConnected(lab::scaledMs(5000)));
    }

    // A socket file left by a killed instance does not block the next start.
    void staleSocketFileIsReplaced()
    {
        {
            PipeServer earlier;
            QVERIFY(earlier.start(name));
        }
        QFile stale(PipeServer::userServerName(name));
        // If the earlier server removed its file when destroyed, a plain file takes its place, so
        // start finds the path occupied either way.
        if (!stale.exists())
            QVERIFY(stale.open(QIODevice::WriteOnly));
        PipeServer server;
        QVERIFY(server.start(name));
    }

    void closedConnectionsGoAwayAndServerMayDieFirst()
    {
        // On the heap, so that it can be destroyed below while a client is still connected.
        auto* server = new PipeServer;
        QVERIFY(server->start(name));
        QLocalSocket leaving;
        leaving.connectToServer(PipeServer::userServerName(name));
        QVERIFY(leaving.waitForConnected(lab::scaledMs(5000)));
        // Polled because the server takes up connections in the event loop, which has to run in
        // this thread.
        QTRY_COMPARE(server->findChildren<TLocalSocket*>().size(), 1);
        leaving.disconnectFromServer();
        QTRY_COMPARE(server->findChildren<TLocalSocket*>().size(), 0);

        // An open connection when the server is destroyed: the socket is deleted exactly once.
        QLocalSocket staying;
        staying.connectToServer(PipeServer::userServerName(name));
        QVERIFY(staying.waitForConnected(lab::scaledMs(5000)));
        QTRY_COMPARE(server->findChildren<TLocalSocket*>().size(), 1);
        QSignalSpy closed(&staying, &QLocalSocket::disconnected);
        delete server;
        QVERIFY(closed.wait(lab::scaledMs(5000)));
    }

    // File permissions already keep other users out; the peer check holds even when they don't.
    void otherUsersAreRefused()
    {
        KAVRO_REQUIRE(geteuid() == 0, "needs root to connect as another user");
        PipeServer server;
        QVERIFY(server.start(name));
        QSignalSpy spy(&server, &PipeServer::newMessage);
        // Read before the folder is opened to others. Afterwards userServerName would give the
        // fallback name, not the path the server listens on.
        const QByteArray path = QFile::encodeName(PipeServer::userServerName(name));
        QFileInfo socketFile(QString::fromLocal8Bit(path));
        QCOMPARE(socketFile.permissions() & (QFile::WriteOther | QFile::WriteGroup), QFile::Permissions());
        // Folder and file are opened up so that the foreign uid gets as far as the server's own
        // check. The folder keeps this mode for any test added after this one.
        chmod(QFile::encodeName(runtime.path()).constData(), 0777);
        chmod(path.constData(), 0777);

        QTest::ignoreMessage(QtWarningMsg, "Refused a hand-over connection from another user");
        const pid_t child = connectAsUser(path, 65534, 65534, sendAndWaitForClose);
        int status = -1;
        bool reaped = false;
        // waitpid reports a child only once, so reaped remembers it and later calls leave status
        // alone. Polling without blocking also keeps the event loop running; a blocking wait would
        // stop the server from handling the very connection the child is waiting on.
        const auto childEnded = [&] { return reaped = reaped || waitpid(child, &status, WNOHANG) == child; };
        QTRY_VERIFY_WITH_TIMEOUT(childEnded(), lab::scaledMs(15000));
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // Delivers what is still queued, so a message forwarded late would reach the spy before
        // its size is checked.
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 0);
        QCOMPARE(server.findChildren<TLocalSocket*>().size(), 0);
    }

private:
    // One folder serves the whole class, so a change of its mode carries over to the tests that
    // follow.
    QTemporaryDir runtime;
    QString name;
};

KAVRO_TEST_GUILESS_MAIN(TestPipeServer)
#include "test_pipe_server.moc"

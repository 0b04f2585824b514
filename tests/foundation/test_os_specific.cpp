/*
 * Exercises the os_specific helpers against real processes, sockets and executables: process
 * lookup by command name, the admin check on a socket's peer, the client's path and the opening of
 * web pages. Where a test needs a foreign identity or a fake tool it builds one: a child process
 * connects under chosen ids, or a recorder script takes the place of open in a temporary tools
 * folder. That folder is a global setting of ProcessExecutor, so cleanup puts it back after each
 * test. The zombie checks look at all children of this process, so no test may leave one behind.
 */
#include "ConnectAsUser.h"
#include "FileDescriptor.h"
#include "NamedProcess.h"
#include "OsSpecific.h"
#include "Prerequisite.h"
#include "ProcessExecutor.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <QScopeGuard>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

// Keeps the connection until the other end of the hold pipe is closed.
int holdUntilReleased(int holdFd)
{
    char byte;
    // The read blocks while a write end of the pipe is open in some process and returns 0 once the
    // last one is closed. A read error ends the loop too.
    while (read(holdFd, &byte, 1) > 0) {
    }
    return 0;
}

bool noChildLeft()
{
    // With -1, waitpid fails with ECHILD only when there is no child at all. A running child gives
    // 0 and a zombie gives its pid, so either makes the result false.
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

class TestOsSpecific : public QObject {
    Q_OBJECT
private slots:
    // Qt Test also calls this after a failed test, so a temporary tools folder does not stay set
    // beyond the test that chose it.
    void cleanup() { ProcessExecutor::setToolsDirectory(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS)); }

    void isProcessExistMatchesWholeCommandNames()
    {
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted(lab::scaledMs(30000)));
        QTRY_VERIFY(os_specific::isProcessExist("sleep"));
        // A beginning, an extension, another case and the empty string must all miss while sleep
        // is running, which rules out substring and case-insensitive matching.
        QVERIFY(!os_specific::isProcessExist("slee"));
        QVERIFY(!os_specific::isProcessExist("sleepy"));
        QVERIFY(!os_specific::isProcessExist("SLEEP"));
        QVERIFY(!os_specific::isProcessExist(""));
        // The kernel keeps at most 15 characters of a command name here, so longer names never
        // match, not even a running process whose kept name is their beginning.
        lab::NamedProcess longName;
        QVERIFY(longName.start(QStringLiteral("a-name-of-17-char")));
        QTRY_VERIFY(os_specific::isProcessExist("a-name-of-17-ch"));
        QVERIFY(!os_specific::isProcessExist("a-name-of-17-char"));
        // Ends and reaps the sleeper, as the QProcess destructor would on an early return. A child
        // left over would make noChildLeft fail in later tests.
        sleeper.kill();
        sleeper.waitForFinished(lab::scaledMs(30000));
    }

    void peerIsAdminWhenUidOrGidIsZero_data()
    {
        QTest::addColumn<uint>("uid");
        QTest::addColumn<uint>("gid");
        QTest::addColumn<bool>("admin");
        QTest::newRow("root") << 0u << 0u << true;
        // One id of 0 is enough: uid 65534 with gid 0 counts as admin, 65534 with 65534 does not.
        QTest::newRow("group 0 only") << 65534u << 0u << true;
        QTest::newRow("user 0 only") << 0u << 65534u << true;
        QTest::newRow("nobody") << 65534u << 65534u << false;
    }
    void peerIsAdminWhenUidOrGidIsZero()
    {
        KAVRO_REQUIRE(geteuid() == 0, "needs root to run peers under other ids");
        QFETCH(uint, uid);
        QFETCH(uint, gid);
        QFETCH(bool, admin);
        QTemporaryDir dir;
        // QTemporaryDir creates the folder for its owner alone; a child under another uid could
        // not reach the socket without this.
        QCOMPARE(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("s")));
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed, so the copied path is null-terminated as long as it is
        // shorter than sun_path.
        memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Connecting to a Unix socket on Linux needs write permission on its file, which the
        // child's uid would otherwise lack.
        chmod(path.constData(), 0777);
        QCOMPARE(listen(listener, 1), 0);
        int hold[2];
        QCOMPARE(pipe2(hold, O_CLOEXEC), 0);
        // The child first closes its own copy of the write end. If it kept it, its read would
        // never see the end of the pipe and the parent could not release it.
        const pid_t child = connectAsUser(path, uid, gid, [&hold](int) {
            close(hold[1]);
            return holdUntilReleased(hold[0]);
        });
        close(hold[0]);
        // Lets the child go and reaps it on every way out of this test.
        const auto release = qScopeGuard([&] {
            // This has to come before waitpid: the child ends only when the write end is gone, so
            // waiting first would block for ever.
            close(hold[1]);
            waitpid(child, nullptr, 0);
            close(listener);
        });
        pollfd waiting{listener, POLLIN, 0};
        // Waiting at most 5 s makes a child that never connects fail the test here instead of
        // leaving accept blocked.
        QCOMPARE(poll(&waiting, 1, 5000), 1);
        const FileDescriptor accepted(accept(listener, nullptr, nullptr));
        QVERIFY(accepted.isValid());
        const bool result = os_specific::socketPeerRunsAsAdminGroup(accepted.get());
        QCOMPARE(result, admin);
    }

    void peerCheckOnANonSocketThrows()
    {
        try {
            os_specific::socketPeerRunsAsAdminGroup(-1);
            QFAIL("no exception");
        } catch (const std::system_error& e) {
            // Descriptor -1 makes the call fail with EBADF. The comparison covers both the number
            // and the category of the error code.
            QCOMPARE(e.code(), std::error_code(EBADF, std::generic_category()));
            QVERIFY(QByteArray(e.what()).startsWith("Call to getpeereid failed"));
        }
    }

    void getPathToExecNamesTheClientBesideThisProgram()
    {
        const QFileInfo self(QCoreApplication::applicationFilePath());
        QCOMPARE(QString::fromStdString(os_specific::getPathToExec().string()),
                 self.absolutePath() + QStringLiteral("/KavroClient"));
    }

    // The stand-in "open" is replaced by a recorder; a refused URL never reaches it.
    void openWelcomeUrlOpensOnlyWebUrlsAndLeavesNoZombie()
    {
        QTemporaryDir tools;
        const QString record = tools.filePath(QStringLiteral("record"));
        QFile script(tools.filePath(QStringLiteral("open")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Each run appends the argument count and the first argument, so a URL split at its space
        // would show a count of 2. arg() fills in only %1 and leaves %s for printf.
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '%1'\n").arg(record).toUtf8());
        // The script must be closed before it is run, because Linux refuses to execute a file that
        // is open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ProcessExecutor::setToolsDirectory(tools.path());

        // These go first, so a wrongly accepted one would add a line to the record compared below.
        for (const char* refused : {"file:///etc/passwd", "-a Calculator", "javascript:alert(1)", "ftp://example.com/",
                                    "/usr/bin/xterm", "http://", ""})
            os_specific::openWelcomeUrl(refused);
        os_specific::openWelcomeUrl("https://portal.example.com/welcome?user=a b");
        os_specific::openWelcomeUrl("http://192.0.2.1:8080/");

        const auto recordedLines = [&record] {
            QFile file(record);
            QStringList lines;
            if (file.open(QIODevice::ReadOnly))
                lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // Sorting makes the comparison independent of the order in which the two openers
            // append their lines.
            lines.sort();
            return lines;
        };
        QTRY_COMPARE(recordedLines().size(), 2);
        // Each opener got the URL as its single argument, in encoded form.
        QCOMPARE(recordedLines(), QStringList({QStringLiteral("1:http://192.0.2.1:8080/"),
                                               QStringLiteral("1:https://portal.example.com/welcome?user=a%20b")}));
        // This is not polled: once both lines are recorded, no child may remain, neither running
        // nor as a zombie.
        QVERIFY(noChildLeft());
    }

    void openWelcomeUrlWithoutTheToolOnlyLogs()
    {
        QTemporaryDir empty;
        ProcessExecutor::setToolsDirectory(empty.path());
        // The message is required as well as silenced, since Qt Test fails a test whose ignored
        // message does not appear.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Failed to execute process for welcomeUrl")));
        os_specific::openWelcomeUrl("https://example.com/");
        QVERIFY(noChildLeft());
    }

    // The real stand-in refuses what is not a web page before anything is started.
    void openStandInRefusesOtherUrls_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("file URL") << QStringList{QStringLiteral("file:///etc/passwd")};
        QTest::newRow("option") << QStringList{QStringLiteral("--help")};
        QTest::newRow("two arguments") << QStringList{QStringLiteral("https://a.example"), QStringLiteral("x")};
        QTest::newRow("no argument") << QStringList{};
        QTest::newRow("control character") << QStringList{QStringLiteral("https://a.example/\n")};
    }
    void openStandInRefusesOtherUrls()
    {
        QFETCH(QStringList, arguments);
        QProcess open;
        open.start(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS "/open"), arguments);
        QVERIFY(open.waitForFinished(lab::scaledMs(30000)));
        // The exit code means something only after a normal exit, so a crash is ruled out first.
        QCOMPARE(open.exitStatus(), QProcess::NormalExit);
        QCOMPARE(open.exitCode(), 2);
    }
};

KAVRO_TEST_GUILESS_MAIN(TestOsSpecific)
#include "test_os_specific.moc"

// The built programs' command lines as their manual pages describe them: "--version", the
// service refusing to run without root, and the benchmark's usage instead of a measurement.

#include "Prerequisite.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// What one run left behind. The defaults describe a run that did not end, and -1 matches none of
// the exit codes the cases expect.
struct Run {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end and collects both outputs, which QProcess buffers until they are read.
// The display variables are taken out of the environment, so the client has to answer "--version"
// where no window could open.
Run runProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run run;
    // A program that ignores the line starts its real work; it is stopped, and the case fails.
    run.finished = process.waitForFinished(lab::scaledMs(20000));
    // A program that could not be started lands here as well, since waitForFinished() returns
    // false for it. The second wait lets the killed process be reaped before the QProcess is
    // destroyed.
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // After a crash exitCode() has no meaning, so -1 is reported instead.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class TestProgramCommandLines : public QObject {
    Q_OBJECT

    QTemporaryDir reachable{QStringLiteral("/tmp/kavro-command-lines-XXXXXX")};

private slots:
    void commandLine_data()
    {
        // An empty "out" does not mean that nothing may be printed: with exit code 0 it asks for a
        // usage text, with any other code standard output is not checked. An empty "errorStart"
        // matches whatever standard error holds.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");        // standard output, exactly
        QTest::addColumn<QByteArray>("errorStart"); // how standard error starts

        // The part after the program's name: were the version 1.2, the service would have to print
        // exactly "agent-service 1.2" and a line end.
        const QByteArray version = QByteArray(" ") + KAVRO_PROGRAM_VERSION + "\n";
        QTest::newRow("service version") << QStringLiteral(AGENT_SERVICE) << QStringList{"--version"} << 0
                                         << "agent-service" + version << QByteArray();
        QTest::newRow("client version") << QStringLiteral(KAVRO_CLIENT) << QStringList{"--version"} << 0 << "KavroClient" + version
                                        << QByteArray();
#ifdef WGENGINE_BENCH
        // The benchmark's cases exist only in builds that define its path.
        QTest::newRow("bench help") << QStringLiteral(WGENGINE_BENCH) << QStringList{"--help"} << 0 << QByteArray() << QByteArray();
        // The misspelling is intended: the program must name the unknown option just as it was
        // typed.
        QTest::newRow("bench mistyped option") << QStringLiteral(WGENGINE_BENCH) << QStringList{"--servcie"} << 2 << QByteArray()
                                               << QByteArray("wgengine_bench: Unknown option '--servcie'.\nUsage: ");
        QTest::newRow("bench option without its number")
            << QStringLiteral(WGENGINE_BENCH) << QStringList{"--rounds", "many"} << 2 << QByteArray()
            << QByteArray("wgengine_bench: --rounds needs a number\nUsage: ");
        QTest::newRow("bench results without its file") << QStringLiteral(WGENGINE_BENCH) << QStringList{"--results"} << 2
                                                        << QByteArray() << QByteArray("wgengine_bench: --results needs a file\nUsage: ");
        // Refused before any namespace is made or anything measured.
        QTest::newRow("bench results file it cannot append to")
            << QStringLiteral(WGENGINE_BENCH) << QStringList{"--results", "/proc/kavro-no-such-folder/results.md"} << 2
            << QByteArray() << QByteArray("wgengine_bench: cannot append to /proc/kavro-no-such-folder/results.md");
#endif
    }

    void commandLine()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, errorStart);
        const Run run = runProgram(program, arguments);
        QVERIFY2(run.finished, "the program did not end");
        QCOMPARE(run.exitCode, exitCode);
        // Usage is recognized by the file name of the program that was run, so a renamed binary
        // has to print its new name.
        if (!out.isEmpty())
            QCOMPARE(run.out, out);
        else if (exitCode == 0) // usage
            QVERIFY2(run.out.startsWith("Usage: " + QFileInfo(program).fileName().toUtf8()), run.out.constData());
        QVERIFY2(run.err.startsWith(errorStart), run.err.constData());
    }

    // Run by a user, the service says that it needs root, before it touches anything.
    void serviceNeedsRoot()
    {
        // Only root can switch to another user, and setpriv does the switching.
        KAVRO_REQUIRE(::geteuid() == 0 && lab::hasProgram("setpriv"), "needs root to run a program as another user");
        QVERIFY(reachable.isValid());
        // A copy that user "nobody" can reach wherever the build tree is.
        const QString copy = reachable.filePath(QStringLiteral("agent-service"));
        QVERIFY(QFile::copy(QStringLiteral(AGENT_SERVICE), copy));
        // QTemporaryDir makes its folder for the owner alone. Other users need the execute bit on
        // the folder to reach the copy, and read and execute on the copy itself.
        QVERIFY(QFile::setPermissions(reachable.path(), QFile::permissions(reachable.path()) | QFileDevice::ExeOther));
        QVERIFY(QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOther | QFileDevice::ReadOther));
        // setpriv replaces itself with the service, so the exit code and the output are the
        // service's own. It refuses to change the group unless told what to do with the
        // supplementary groups, hence "--clear-groups".
        const Run run = runProgram(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                               QStringLiteral("--clear-groups"), copy});
        QVERIFY2(run.finished, "the service did not end");
        QCOMPARE(run.exitCode, 1);
        // Compared in full, unlike the prefixes above: one more line on standard error fails the
        // test.
        QCOMPARE(run.err, QByteArray("The service must run as root\n"));
    }
};

// Written out instead of using a Qt Test macro, because the result of qExec() has to pass through
// lab::testRunExitCode().
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestProgramCommandLines test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_program_command_lines.moc"

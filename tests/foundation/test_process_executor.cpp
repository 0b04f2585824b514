#include "Prerequisite.h"
#include "ExecutablePath.h"
#include "ProcessExecutor.h"
#include "StandInToolsFolder.h"

#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Shell = QStringLiteral("/bin/sh");

// A failing QVERIFY in here returns only from this helper; the calling test goes on with the
// failure recorded.
void writeScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    // Owner-only rights make the script executable without a write bit for group or others, which
    // the trust check would refuse.
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

} // namespace

class TestProcessExecutor : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { ProcessExecutor::setToolsDirectory(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS)); }

    void mergedOutputAndExitCode_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("success") << "echo out" << 0 << QByteArray("out\n");
        // The order survives only if both streams go into the same channel; from two pipes read
        // separately, the place of err1 between out1 and out2 could not be told.
        QTest::newRow("interleaved in arrival order") << "echo out1; echo err1 >&2; echo out2; exit 3" << 3
                                                      << QByteArray("out1\nerr1\nout2\n");
        // The largest exit status must arrive as 255 and not turn into a negative number.
        QTest::newRow("exit code 255") << "exit 255" << 255 << QByteArray();
        // cat has to meet the end of its input at once. With an inherited open input it could wait
        // until the time limit.
        QTest::newRow("stdin is closed") << "cat; echo done" << 0 << QByteArray("done\n");
        // In the script $$ is the shell's own pid, so the program kills itself. What it wrote
        // before must still be returned.
        QTest::newRow("killed by a signal") << "echo before; kill -KILL $$" << int(ProcessExecutor::Crashed)
                                            << QByteArray("before\n");
    }
    void mergedOutputAndExitCode()
    {
        QFETCH(QString, script);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);
        // Outside the range of exit statuses, so a code that exec forgot to set is noticed.
        int code = 12345;
        QCOMPARE(ProcessExecutor::exec(Shell, {QStringLiteral("-c"), script}, code), output);
        QCOMPARE(code, exitCode);
    }

    // At most one buffer is written: standard output on success, standard error otherwise.
    void separateChannels_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("stdOut");
        QTest::addColumn<QByteArray>("stdErr");
        QTest::newRow("exit 0 fills stdout") << "echo out; echo err >&2" << 0 << QByteArray("out\n")
                                             << QByteArray("untouched");
        QTest::newRow("exit 3 fills stderr") << "echo out; echo err >&2; exit 3" << 3 << QByteArray("untouched")
                                             << QByteArray("err\n");
        QTest::newRow("crash fills stderr") << "echo err >&2; kill -SEGV $$" << int(ProcessExecutor::Crashed)
                                            << QByteArray("untouched") << QByteArray("err\n");
    }
    void separateChannels()
    {
        QFETCH(QString, script);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, stdOut);
        QFETCH(QByteArray, stdErr);
        // The marker shows whether a buffer was left alone; one that was merely cleared would fail
        // the comparison too.
        QByteArray out("untouched");
        QByteArray err("untouched");
        QCOMPARE(ProcessExecutor::exec(Shell, {QStringLiteral("-c"), script}, &out, &err), exitCode);
        QCOMPARE(out, stdOut);
        QCOMPARE(err, stdErr);
        // Null buffers are allowed.
        QCOMPARE(ProcessExecutor::exec(Shell, {QStringLiteral("-c"), script}, nullptr, nullptr), exitCode);
    }

    void argumentsAreNotInterpretedByAShell()
    {
        int code = -100;
        // echo prints its two arguments joined by one space. A shell would have expanded $HOME,
        // ended the command at the semicolon and run id.
        const QByteArray output = ProcessExecutor::exec(QStringLiteral("/bin/echo"),
                                                        {QStringLiteral("$HOME;"), QStringLiteral("`id` | x")}, code);
        QCOMPARE(code, 0);
        QCOMPARE(output, QByteArray("$HOME; `id` | x\n"));
    }

    // The program gets standard input, output and error and nothing else of the caller's, also
    // what lacks close-on-exec.
    void noOtherDescriptorReachesTheProgram()
    {
        // Opened without O_CLOEXEC on purpose, so only the executor can keep it from the program.
        const int leaked = ::open("/dev/null", O_RDONLY);
        QVERIFY(leaked >= 0);
        // The number 100 stays clear of the low descriptors a shell opens for itself, and the copy
        // made by dup2 has no close-on-exec flag.
        const int high = ::dup2(leaked, 100);
        ::close(leaked);
        QCOMPARE(high, 100);
        const auto closeHigh = qScopeGuard([] { ::close(100); });
        // The shell lists its own open descriptors; the expansion cuts a path such as
        // /proc/123/fd/100 down to 100.
        const QString listing = QStringLiteral("for f in /proc/$$/fd/*; do echo ${f##*/}; done");
        int code = -100;
        const QList<QByteArray> merged = ProcessExecutor::exec(Shell, {QStringLiteral("-c"), listing}, code).split('\n');
        QCOMPARE(code, 0);
        QByteArray out;
        QCOMPARE(ProcessExecutor::exec(Shell, {QStringLiteral("-c"), listing}, &out, nullptr), 0);
        // Both forms of exec are checked. The lists are not compared as a whole, because the shell
        // may show a descriptor of its own, such as the one it reads the folder through.
        for (const QList<QByteArray>& descriptors : {merged, out.split('\n')}) {
            for (const char* standard : {"0", "1", "2"})
                QVERIFY(descriptors.contains(standard));
            QVERIFY2(!descriptors.contains("100"), descriptors.join(' ').constData());
        }
    }

    void missingProgramIsAFailure()
    {
        // Starts as success, so the failure code must really have been written.
        int code = 0;
        QVERIFY(ProcessExecutor::exec(QStringLiteral("/nonexistent/program"), {}, code).isEmpty());
        QCOMPARE(code, int(ProcessExecutor::FailedToStart));

        QByteArray out("untouched");
        QByteArray err;
        QCOMPARE(ProcessExecutor::exec(QStringLiteral("/nonexistent/program"), {}, &out, &err),
                 int(ProcessExecutor::FailedToStart));
        QCOMPARE(out, QByteArray("untouched"));
        // No program ran that could have written to standard error, so the text has to come from
        // the executor itself.
        QVERIFY(!err.isEmpty());
    }

    void macToolNamesResolveToTheToolsDirectory_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"route", "networksetup", "ifconfig", "pkgutil", "installer", "open"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void macToolNamesResolveToTheToolsDirectory()
    {
        QFETCH(QString, name);
        QTemporaryDir tools;
        QVERIFY(tools.isValid());
        ProcessExecutor::setToolsDirectory(tools.path());
        QCOMPARE(ProcessExecutor::resolveProgram(name), tools.filePath(name));
        writeScript(tools.filePath(name), "echo \"$0 $*\"\n");
        int code = -100;
        QCOMPARE(ProcessExecutor::exec(name, {QStringLiteral("-a"), QStringLiteral("b c")}, code),
                 (tools.filePath(name) + QStringLiteral(" -a b c\n")).toUtf8());
        QCOMPARE(code, 0);
    }

    // A same-named program on PATH is never used in place of a missing stand-in.
    void toolsAreNeverLookedUpInPath()
    {
        QTemporaryDir tools;
        QTemporaryDir pathDir;
        writeScript(pathDir.filePath(QStringLiteral("ifconfig")), "echo from-path\n");
        ProcessExecutor::setToolsDirectory(tools.path());
        const QByteArray savedPath = qgetenv("PATH");
        // The decoy's folder goes first, so any lookup in PATH would find it before a real
        // ifconfig.
        qputenv("PATH", pathDir.path().toUtf8() + ':' + savedPath);
        int code = 0;
        const QByteArray output = ProcessExecutor::exec(QStringLiteral("ifconfig"), {}, code);
        // Restored before the checks, since a failing check returns at once and would leave the
        // changed PATH to later tests.
        qputenv("PATH", savedPath);
        QCOMPARE(code, int(ProcessExecutor::FailedToStart));
        QVERIFY(output.isEmpty());
    }

    void otherProgramsKeepTheirNames()
    {
        QCOMPARE(ProcessExecutor::resolveProgram(QStringLiteral("cat")), QStringLiteral("cat"));
        // An absolute path is left as it is even when its last part is the name of a tool.
        QCOMPARE(ProcessExecutor::resolveProgram(QStringLiteral("/sbin/route")), QStringLiteral("/sbin/route"));
        QCOMPARE(ProcessExecutor::toolsDirectory(), QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS));
    }

    // A program of the build tree finds the build's stand-ins the way an installed one finds
    // /usr/libexec/kavro: beside its own folder.
    void standInsBesideTheProgram()
    {
        QString refusal;
        // The folder comes back in canonical form, so the expected path is made canonical as well.
        QCOMPARE(stand_in_tools::folderFor(platform::currentExecutablePath(), &refusal),
                 QFileInfo(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS)).canonicalFilePath());
        QVERIFY2(refusal.isEmpty(), qPrintable(refusal));
    }

    // Layouts of PREFIX/sbin/program and PREFIX/libexec/kavro/route that someone other than root
    // or those who can replace the program could change are refused; the folder is made below the build tree,
    // whose folders are safe (/tmp is writable by everyone).
    void standInFolderTrust_data()
    {
        // The change runs as a shell command inside the prefix. An empty refusal means the folder
        // must be accepted; any other text must occur in the reason given.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("sound layout") << "" << "";
        QTest::newRow("no stand-in folder") << "rm -r libexec/kavro" << "No such file";
        QTest::newRow("folder writable by group") << "chmod 775 libexec/kavro" << "libexec/kavro is writable by group";
        // Mode 775 lets the group write and 757 lets others write; the reason has the same wording
        // for both.
        QTest::newRow("folder writable by others") << "chmod 757 libexec/kavro" << "libexec/kavro is writable by group";
        QTest::newRow("folder above writable by others") << "chmod 777 libexec" << "libexec is writable by group";
        // Others cannot rename what they do not own in a sticky folder (a checkout under /tmp).
        QTest::newRow("sticky folder above, like /tmp") << "chmod 1777 libexec" << "";
        // The sticky bit excuses a folder above but not this one: it stops others from renaming
        // foreign files, yet they could still add files of their own here.
        QTest::newRow("sticky stand-in folder") << "chmod 1777 libexec/kavro" << "libexec/kavro is writable by group";
        // The prefix has a random name, so the expected text leaves the folder out.
        QTest::newRow("prefix writable by others") << "chmod 777 ." << "is writable by group";
        QTest::newRow("stand-in writable by group") << "chmod 775 libexec/kavro/route" << "route is writable by group";
        QTest::newRow("stand-in a link") << "rm libexec/kavro/route && ln -s /bin/true libexec/kavro/route"
                                         << "route is not a plain file";
        QTest::newRow("stand-in of another user") << "chown 65534 libexec/kavro/route" << "route is owned by user 65534";
        QTest::newRow("folder of another user") << "chown 65534 libexec/kavro" << "kavro is owned by user 65534";
        QTest::newRow("program of another user trusts its owner's folder")
            << "chown -R 65534 libexec sbin" << "";
        // A clone in a user's home built by root: that user can replace the program already.
        QTest::newRow("folder above the program of another user") << "chown 65534 ." << "";
        QTest::newRow("folder above only the stand-ins of another user")
            << "chown 65534 libexec" << "libexec is owned by user 65534";
    }
    void standInFolderTrust()
    {
        QFETCH(QString, change);
        QFETCH(QString, refusal);
        // Only root may give files to another user, so just the rows with chown depend on it.
        if (change.contains(QStringLiteral("chown")))
            KAVRO_REQUIRE(::geteuid() == 0, "root (changing owners)");
        QTemporaryDir prefix(QStringLiteral(KAVRO_BIN_DIR "/../stand-in-trust-XXXXXX"));
        QVERIFY(prefix.isValid());
        const QString root = prefix.path();
        QDir(root).mkpath(QStringLiteral("sbin"));
        QDir(root).mkpath(QStringLiteral("libexec/kavro"));
        writeScript(root + QStringLiteral("/sbin/program"), "true\n");
        writeScript(root + QStringLiteral("/libexec/kavro/route"), "true\n");
        // The build tree's own owner, as though it had built the program.
        struct stat buildTree {};
        QCOMPARE(::stat(KAVRO_BIN_DIR, &buildTree), 0);
        // Only the prefix itself changes hands; sbin, libexec and the scripts stay with the user
        // who runs the test.
        if (::geteuid() == 0)
            QCOMPARE(::chown(QFile::encodeName(root).constData(), buildTree.st_uid, buildTree.st_gid), 0);
        QProcess shell;
        shell.setWorkingDirectory(root);
        // The chmod gives each row the same start whatever the umask: with umask 002 the new
        // folders would have mode 775 and be refused. The -e option stops at the first failing
        // command, so a change that did not work shows in the exit code.
        shell.start(Shell, {QStringLiteral("-ec"), QStringLiteral("chmod 755 . sbin libexec libexec/kavro; ") + change});
        QVERIFY(shell.waitForFinished());
        QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());

        QString reason;
        const QString folder = stand_in_tools::folderFor((root + QStringLiteral("/sbin/program")).toStdString(), &reason);
        if (refusal.isEmpty()) {
            QCOMPARE(folder, QFileInfo(root + QStringLiteral("/libexec/kavro")).canonicalFilePath());
        } else {
            // A refusal is an empty path together with a reason.
            QCOMPARE(folder, QString());
            QVERIFY2(reason.contains(refusal), qPrintable(reason));
        }
        // Gives the owner full rights again, so QTemporaryDir can delete the tree.
        QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u+rwx"), root});
    }

    // Without a trusted folder a stand-in name starts nothing.
    void noFolderStartsNothing()
    {
        ProcessExecutor::setToolsDirectory(QString());
        // The result is empty and not the bare name, which could otherwise be looked up in PATH.
        QCOMPARE(ProcessExecutor::resolveProgram(QStringLiteral("route")), QString());
        int code = 0;
        ProcessExecutor::exec(QStringLiteral("route"), {}, code);
        QCOMPARE(code, int(ProcessExecutor::FailedToStart));
    }
};

int main(int argc, char** argv)
{
    // The application object must exist before the tests run, since they use QProcess and its
    // event handling.
    QCoreApplication application(argc, argv);
    TestProcessExecutor test;
    // qExec returns the number of failed tests, which lab::testRunExitCode turns into the exit
    // code of the process.
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}
#include "test_process_executor.moc"

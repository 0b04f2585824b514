// The installer started outside the service: its exit status comes back, its package goes once
// it has ended, and a process it leaves behind holding its output does not hold up its end.
#include "InstallerRun.h"
#include "TimeScale.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class TestInstallerRun : public QObject {
    Q_OBJECT
private slots:
    void reportsHowTheInstallerEnded_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("success") << "/bin/sh" << "exit 0" << 0;
        QTest::newRow("failure") << "/bin/sh" << "echo 'dpkg: error' >&2; exit 3" << 3;
        QTest::newRow("killed by a signal") << "/bin/sh" << "kill -TERM $$" << 128 + SIGTERM;
        // A service started by the package's scripts may inherit the installer's output.
        QTest::newRow("child left holding the output") << "/bin/sh" << "sleep 20 & exit 4" << 4;
        QTest::newRow("not runnable") << "/nonexistent/installer" << "" << 127;
    }

    void reportsHowTheInstallerEnded()
    {
        QFETCH(QString, program);
        QFETCH(QString, script);
        QFETCH(int, exitCode);
        QVERIFY(!InstallerRun::systemdIsInit()); // this lab runs without systemd as init
        QTemporaryDir dir;
        const QString package = dir.filePath("agent-abcdef.deb");
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("package") == 7);
        file.close();

        InstallerRun run;
        QSignalSpy finished(&run, &InstallerRun::finished);
        QVERIFY(run.start(program, {"-c", script, "installer"}, package));
        QVERIFY(finished.wait(lab::scaledMs(10000)));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), exitCode);
        QVERIFY2(!QFile::exists(package), "the package goes once the installer has ended");
    }

    void installerOutlivesItsWatcherBeingDropped()
    {
        // The service may go (or drop the update) while the installer runs: it still finishes.
        QTemporaryDir dir;
        const QString package = dir.filePath("agent-abcdef.deb");
        const QString mark = dir.filePath("finished");
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        {
            InstallerRun run;
            QVERIFY(run.start("/bin/sh", {"-c", "sleep 1; : > \"$0\"", mark}, package));
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), lab::scaledMs(10000));
        QTRY_VERIFY(!QFile::exists(package));
    }
};

QTEST_GUILESS_MAIN(TestInstallerRun)
#include "test_installer_run.moc"

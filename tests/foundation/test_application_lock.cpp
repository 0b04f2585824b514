/*
 * Checks that a lock held by one process refuses a second process and is free again once the
 * holder has ended. Each attempt is a separate probe process started in "lock" mode, and the tests
 * compare the line it prints. The first probe keeps the lock while its input channel is open;
 * closing that channel lets it finish.
 */
#include "ApplicationLock.h"
#include "ProbeCopy.h"
#include "TimeScale.h"

#include <QProcess>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// Each probe process takes the lock on "KavroClient" beside its own executable.
class TestApplicationLock : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(probe.create());
        // An empty file is enough to be locked, but it has to exist:
        // missingClientExecutableThrows() removes it to get the error.
        QFile client(probe.dir.filePath(QStringLiteral("KavroClient")));
        QVERIFY(client.open(QIODevice::WriteOnly));
    }
    void cleanup() { probe = {}; }

    void secondInstanceIsRefusedUntilTheFirstEnds()
    {
        QProcess first;
        first.start(probe.program, {QStringLiteral("lock")});
        // Waiting for the "locked" line makes sure the lock is held before the second probe
        // starts; otherwise the two would race for it.
        QVERIFY(first.waitForReadyRead(lab::scaledMs(30000)));
        QCOMPARE(first.readLine(), QByteArray("locked\n"));

        QCOMPARE(runLock(), QString::fromUtf8("Error getting lockfile descriptor: ") + QString::fromUtf8(strerror(EWOULDBLOCK)));

        first.closeWriteChannel();
        QVERIFY(first.waitForFinished(lab::scaledMs(30000)));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(runLock(), QStringLiteral("locked"));
    }

    void missingClientExecutableThrows()
    {
        QFile::remove(probe.dir.filePath(QStringLiteral("KavroClient")));
        QCOMPARE(runLock(), QStringLiteral("FileDescriptor cannot have the value -1."));
    }

private:
    // Runs a probe that takes the lock and lets go at once; returns what it printed.
    QString runLock()
    {
        QProcess process;
        process.start(probe.program, {QStringLiteral("lock")});
        process.closeWriteChannel();
        if (!process.waitForFinished(lab::scaledMs(30000)))
            return QStringLiteral("probe did not finish");
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    ProbeCopy probe;
};

QTEST_GUILESS_MAIN(TestApplicationLock)
#include "test_application_lock.moc"

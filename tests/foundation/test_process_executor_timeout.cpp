/*
 * Runs a program that outlasts ProcessExecutor's time limit through both forms of exec, each on
 * its own thread, and checks that both report TimedOut and keep what was written before the kill.
 */
#include "ProcessExecutor.h"

#include <QElapsedTimer>
#include <QtTest>
#include <future>

// The time limit is fixed at 30 s, so both forms are run side by side to keep this test short.
class TestProcessExecutorTimeout : public QObject {
    Q_OBJECT
private slots:
    void programRunningPastTheLimitIsKilledAndReportedAsTimedOut()
    {
        const QString shell = QStringLiteral("/bin/sh");
        // exec replaces the shell by sleep, so the killed process is the only one holding the
        // output pipes.
        const QStringList script = {QStringLiteral("-c"), QStringLiteral("echo started; echo err >&2; exec sleep 120")};
        QElapsedTimer timer;
        timer.start();
        // The async policy forces a thread; by default the call might be put off until get().
        auto merged = std::async(std::launch::async, [&] {
            int code = 0;
            QByteArray output = ProcessExecutor::exec(shell, script, code);
            return std::make_pair(code, output);
        });
        auto separate = std::async(std::launch::async, [&] {
            QByteArray out("untouched");
            QByteArray err;
            const int code = ProcessExecutor::exec(shell, script, &out, &err);
            return std::make_tuple(code, out, err);
        });
        const auto [mergedCode, mergedOutput] = merged.get();
        const auto [separateCode, out, err] = separate.get();
        const qint64 elapsed = timer.elapsed();

        QCOMPARE(mergedCode, int(ProcessExecutor::TimedOut));
        QVERIFY(mergedOutput.contains("started"));
        QCOMPARE(separateCode, int(ProcessExecutor::TimedOut));
        QCOMPARE(out, QByteArray("untouched"));
        QCOMPARE(err, QByteArray("err\n"));
        // Allows 100 ms of timer inaccuracy below the limit. Two runs of 30 s in a row would reach
        // the upper bound of 60 s.
        QVERIFY2(elapsed >= ProcessExecutor::TimeoutMs - 100 && elapsed < 60000, qPrintable(QString::number(elapsed)));
    }
};

QTEST_GUILESS_MAIN(TestProcessExecutorTimeout)
#include "test_process_executor_timeout.moc"

// wgengine_bench --results: the entry a run appends, and a run's output caught for it.

#include "results_file.h"

#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

class TestBenchResults : public QObject {
    Q_OBJECT

private slots:
    void entryNamesDateMachineLoadCommandAndReport()
    {
        bench::ResultsEntry entry;
        entry.started = QDateTime(QDate(2026, 12, 17), QTime(21, 40, 5), Qt::UTC);
        entry.cores = 8;
        entry.loadAtStart = 3.1;
        entry.loadAtEnd = 12.456;
        entry.command = QStringList{"wgengine_bench", "--fast-peer", "--wireguard-go", "/opt/wg go/it's", "4"};
        entry.report = "| upload Gbit/s | 6.11 |\nfour streams: ours 5.66 Gbit/s";
        QCOMPARE(bench::formatResultsEntry(entry),
                 QByteArray("\n## 2026-12-17 21:40 UTC, 8 cores, load 3.10 at the start, 12.46 at the end\n\n"
                            "`wgengine_bench --fast-peer --wireguard-go '/opt/wg go/it'\\''s' 4`\n\n"
                            "```\n| upload Gbit/s | 6.11 |\nfour streams: ours 5.66 Gbit/s\n```\n"));
    }

    // The caught output lands in the file only for a run that succeeded, after what was there.
    void appendsOnlyRunsThatSucceeded()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath("results.md");
        QFile head(path);
        QVERIFY(head.open(QIODevice::WriteOnly));
        head.write("# Results\n");
        head.close();

        QString error;
        bool started[2] = {}, finished[2] = {};
        for (int run = 0; run < 2; ++run) {
            bench::ResultsRecorder recorder(path, {"wgengine_bench", run == 0 ? "--service" : "--tls"});
            started[run] = recorder.start(&error);
            std::printf("report of run %d\n", run);
            finished[run] = recorder.finish(run == 0, &error);
        }
        QVERIFY2(started[0] && started[1] && finished[0] && finished[1], qPrintable(error));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.value(0), QByteArray("# Results"));
        QVERIFY2(lines.value(2).startsWith("## ") && lines.value(2).contains(" UTC, "), lines.value(2).constData());
        QCOMPARE(lines.mid(3), (QList<QByteArray>{"", "`wgengine_bench --service`", "", "```", "report of run 0", "```", ""}));
    }

    void refusesAFileItCannotAppendTo()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        bench::ResultsRecorder recorder(folder.filePath("missing/results.md"), {"wgengine_bench"});
        QString error;
        QVERIFY(!recorder.start(&error));
        QVERIFY2(error.startsWith("cannot append to " + folder.filePath("missing/results.md")), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestBenchResults)
#include "test_bench_results.moc"

// The posture coordinator: which requests it answers, how it fills and sends reports, periods.
#include "NamedProcess.h"
#include "TimeScale.h"
#include "ZtnaHandler.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>
#include <QThreadPool>

namespace {

// Text that isn't a JSON object gives an empty object rather than a failed test, so a typo in a
// literal shows up only as a request the handler ignores.
QJsonObject request(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Holds every key of a report with empty values. Tests overwrite the sections they expect and
// compare whole objects, so an extra, missing or wrongly filled section fails the comparison.
QJsonObject emptyReport()
{
    return request(R"({"type":"ztna","node_name":"","operation_system":{"type":"","version":"","domain":""},
        "kb_list":[],"antivirus":[],"firewall":[],"proc_list":[],"service_list":[],"reg_key_list":[]})");
}

// Each spy entry is the argument list of one emission, and the report is its first argument. The
// index must be below spy.size(), so callers wait for the signal first.
QJsonObject reportAt(const QSignalSpy& spy, qsizetype index)
{
    return spy.at(index).at(0).toJsonValue().toObject();
}

// The process id keeps test runs going on at the same time from finding each other's processes:
// prefix "ztnc" in process 4321 gives "ztnc4321".
QString uniqueProcessName(const char* prefix)
{
    return QLatin1String(prefix) + QString::number(QCoreApplication::applicationPid());
}

// Asks whether the named process runs.
QJsonObject processRequest(const QString& process, const QJsonValue& period = QJsonValue(QJsonValue::Undefined))
{
    QJsonObject ask = request(R"({"type":"ztna","test_list":["processes"]})");
    ask.insert("proc_list", QJsonArray{process});
    // Undefined leaves the key out, while a JSON null is inserted as a value. The "null" row of
    // periodThatMeansOneReport depends on that difference.
    if (!period.isUndefined())
        ask.insert("period", period);
    return ask;
}

// Time enough for the pool tasks of a collection to deliver; used only to show that nothing more comes.
constexpr int quietMs = 300;

} // namespace

// Each test drives a real handler in the same order: updateFlags sets the request, collect starts
// a collection under a fresh id, and the collected signal carries the report. The spy is attached
// before collect because a report can be emitted before that call returns. Slots ending in _data
// supply the rows for the test of the same name.
class TestZtnaHandler : public QObject {
    Q_OBJECT

private slots:
    void requestWithoutTestsIsAnsweredInsideCollect()
    {
        Ztna::ZtnaHandler handler;
        QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
        handler.updateFlags(request(R"({"type":"ztna"})"));
        QCOMPARE(handler.flagsValue(), int(Ztna::NodeName));
        handler.collect(QUuid::createUuid());
        // No event loop has run since collect, so a report counted here must have been emitted
        // inside that call.
        QCOMPARE(spy.size(), 1);
        QJsonObject expected = emptyReport();
        expected.insert("node_name", QHostInfo::localHostName());
        QCOMPARE(reportAt(spy, 0), expected);
    }

    void notARequest_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty object") << QByteArray("{}");
        // The type is matched exactly: only lower-case "ztna" makes a request. Each of these rows
        // must leave the handler with nothing to collect.
        QTest::newRow("other letter case") << QByteArray(R"({"type":"ZTNA","test_list":["os_type"]})");
        QTest::newRow("type a number") << QByteArray(R"({"type":5,"test_list":["os_type"]})");
        QTest::newRow("no type") << QByteArray(R"({"test_list":["os_type"]})");
    }

    void notARequest()
    {
        QFETCH(QByteArray, json);
        Ztna::ZtnaHandler handler;
        QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
        // A valid request comes first so that the flags are set. The zero checked below then shows
        // that the second object cleared them, not that they were never filled.
        handler.updateFlags(request(R"({"type":"ztna","test_list":["os_type"]})"));
        handler.updateFlags(QJsonDocument::fromJson(json).object());
        QCOMPARE(handler.flagsValue(), 0);
        handler.collect(QUuid::createUuid());
        QVERIFY(!spy.wait(quietMs));
    }

    // Asks for all sections at once and expects a single report holding them together, not one
    // signal per section.
    void fullReport()
    {
        const QString process = uniqueProcessName("ztnc");
        lab::NamedProcess running;
        QVERIFY(running.start(process));

        Ztna::ZtnaHandler handler;
        QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
        QJsonObject ask = request(R"({"type":"ztna",
            "test_list":["os_type","os_version","domain","processes","kb_list","services","av_active","av_name",
                         "av_version","av_update","av_scan","fw_active","fw_name","fw_version","registry"],
            "kb_list":["KB1"],"service_list":["cron"],"reg_key_list":["HKLM\\Software"]})");
        // One name runs and the other doesn't. The report must list only the running one, so the
        // expected proc_list has a single entry.
        ask.insert("proc_list", QJsonArray{process, "ztna-absent-name"});
        handler.updateFlags(ask);
        // The fifteen test names fold into seven bits, 251 in total, because several names share a
        // bit. Bit 4 stays clear.
        QCOMPARE(handler.flagsValue(), 1 | 2 | 8 | 16 | 32 | 64 | 128);
        handler.collect(QUuid::createUuid());
        QVERIFY(spy.wait(lab::scaledMs(5000)));

        QString type = QSysInfo::productType();
        // The handler reports the product type with a capital first letter, so "ubuntu" is
        // expected as "Ubuntu". Indexing needs a non-empty product type.
        type[0] = type[0].toUpper();
        QJsonObject expected = emptyReport();
        expected.insert("node_name", QHostInfo::localHostName());
        expected.insert("operation_system",
            QJsonObject{{"type", type}, {"version", QSysInfo::prettyProductName()}, {"domain", QSysInfo::machineHostName()}});
        expected.insert("proc_list", QJsonArray{process});
        // No antivirus product is installed on a test machine; the other lists are empty here.
        QCOMPARE(reportAt(spy, 0), expected);
        QVERIFY(!spy.wait(quietMs));
    }

    // Starts a second request before the event loop has run, while results of the first may still
    // be on their way. Only the second may produce a report.
    void newRequestDropsTheOldCollection()
    {
        Ztna::ZtnaHandler handler;
        QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
        handler.updateFlags(request(R"({"type":"ztna","test_list":["os_type"],"period":0.001})"));
        handler.collect(QUuid::createUuid());
        handler.updateFlags(request(R"({"type":"ztna","test_list":["os_version"]})"));
        handler.collect(QUuid::createUuid());
        QVERIFY(spy.wait(lab::scaledMs(5000)));
        const QJsonObject system = reportAt(spy, 0).value("operation_system").toObject();
        // An empty type shows that the os_type result of the dropped collection was not merged
        // into the new report.
        QCOMPARE(system.value("type").toString(), QString());
        QCOMPARE(system.value("version").toString(), QSysInfo::prettyProductName());
        QVERIFY(!spy.wait(quietMs));
        QCOMPARE(spy.size(), 1);
    }

    // Walks one handler through four collections: first report, same content, changed content, and
    // same content after a new request. Only the second stays silent.
    void unchangedReportIsNotSentAgain()
    {
        const QString process = uniqueProcessName("ztnd");
        const QJsonObject ask = processRequest(process);
        Ztna::ZtnaHandler handler;
        QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
        handler.updateFlags(ask);

        handler.collect(QUuid::createUuid());
        QVERIFY(spy.wait(lab::scaledMs(5000)));
        // The process isn't running yet, so the first report carries an empty list. That is still
        // sent, as there is no earlier report to equal it.
        QCOMPARE(reportAt(spy, 0).value("proc_list"), QJsonValue(QJsonArray()));
        handler.collect(QUuid::createUuid());
        QVERIFY(!spy.wait(quietMs));

        lab::NamedProcess running;
        QVERIFY(running.start(process));
        handler.collect(QUuid::createUuid());
        QVERIFY(spy.wait(lab::scaledMs(5000)));
        // Index 1 is the second report sent, though this was the third collection: the silent one
        // added no entry to the spy.
        QCOMPARE(reportAt(spy, 1).value("proc_list"), QJsonValue(QJsonArray{process}));

        // A new request forgets the last report: the same content goes out again.
        handler.updateFlags(ask);
        handler.collect(QUuid::createUuid());
        QVERIFY(spy.wait(lab::scaledMs(5000)));
        QCOMPARE(reportAt(spy, 2), reportAt(spy, 1));
    }

    void sectionWithUnknownFlagChangesNothing()
    {
        Ztna::ZtnaHandler handler;
        QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
        handler.updateFlags(request(R"({"type":"ztna","test_list":["os_type"]})"));
        // The id is kept because the stray section has to name the collection in progress. Under
        // another id it would test something else.
        const QUuid uuid = QUuid::createUuid();
        handler.collect(uuid);
        // The value 3 combines bits 1 and 2, so it is no single section. The slot is called by
        // name through the meta-object, and since the handler lives in this thread the call runs
        // at once, before the real results are delivered.
        QVERIFY(QMetaObject::invokeMethod(&handler, "insertToReply", Q_ARG(QUuid, uuid),
            Q_ARG(Ztna::RequestFlagsEnum, Ztna::RequestFlagsEnum(3)), Q_ARG(QJsonValue, QJsonValue("x"))));
        QVERIFY(spy.wait(lab::scaledMs(5000)));
        // Only the keys are compared, because the content of operation_system depends on the
        // machine. The stray "x" must not have added a section.
        QCOMPARE(reportAt(spy, 0).keys(), emptyReport().keys());
    }

    // Runs two handlers side by side that differ only in the period, so the single report of one
    // is measured over the same time in which the other sends at least three.
    void periodSendsTheCompleteReportEachTick()
    {
        Ztna::ZtnaHandler periodic;
        Ztna::ZtnaHandler single;
        QSignalSpy periodicReports(&periodic, &Ztna::ZtnaHandler::collected);
        QSignalSpy singleReports(&single, &Ztna::ZtnaHandler::collected);
        // 0.001 minutes, 60 ms, is raised to the shortest period kept: a report every second.
        periodic.updateFlags(request(R"({"type":"ztna","test_list":["os_type"],"period":0.001})"));
        single.updateFlags(request(R"({"type":"ztna","test_list":["os_type"]})"));
        periodic.collect(QUuid::createUuid());
        single.collect(QUuid::createUuid());

        // With a tick each second, three reports need about two seconds. The long limit only
        // matters on a slow machine, as the macro stops once the condition holds.
        QTRY_VERIFY_WITH_TIMEOUT(periodicReports.size() >= 3, lab::scaledMs(15000));
        // The first tick repeats the report sent at completion.
        for (qsizetype i = 1; i < periodicReports.size(); ++i)
            QCOMPARE(reportAt(periodicReports, i), reportAt(periodicReports, 0));
        QCOMPARE(singleReports.size(), 1);

        // A request without a period stops the ticks.
        periodic.updateFlags(request(R"({"type":"ztna","test_list":["os_version"]})"));
        periodic.collect(QUuid::createUuid());
        // Counted after collect but before the event loop runs again, so the report awaited next
        // must belong to the new request and raise the count by exactly one.
        const qsizetype before = periodicReports.size();
        QVERIFY(periodicReports.wait(lab::scaledMs(5000)));
        QVERIFY(!periodicReports.wait(quietMs));
        QCOMPARE(periodicReports.size(), before + 1);
    }

    // The period is given in minutes and kept in milliseconds, so 0.5 becomes 30000. Results from
    // 1 to 999 are raised to 1000, while 0 and -1 both stand for no repetition.
    void periodInMilliseconds_data()
    {
        QTest::addColumn<QJsonValue>("period");
        QTest::addColumn<int>("milliseconds");
        QTest::newRow("half a minute") << QJsonValue(0.5) << 30000;
        QTest::newRow("one minute") << QJsonValue(1) << 60000;
        QTest::newRow("one second") << QJsonValue(1.0 / 60) << 1000;
        QTest::newRow("60 ms, raised") << QJsonValue(0.001) << 1000;
        QTest::newRow("1 ms, raised") << QJsonValue(1.0 / 60000) << 1000;
        // 0.00001 minutes is 0.6 ms. The expected 0 means the fraction is cut off before the raise
        // to 1000 is considered; rounding to nearest would give 1 and then 1000.
        QTest::newRow("rounds to 0 ms") << QJsonValue(0.00001) << 0;
        // 40000 minutes is 2,400,000,000 ms, above the 32-bit limit of 2,147,483,647, so the
        // period is refused instead of wrapping round.
        QTest::newRow("beyond 32-bit milliseconds") << QJsonValue(40000) << -1;
        QTest::newRow("negative") << QJsonValue(-1) << -1;
    }

    void periodInMilliseconds()
    {
        QFETCH(QJsonValue, period);
        QFETCH(int, milliseconds);
        Ztna::ZtnaHandler handler;
        // This request has no period, so the value checked at the end can only come from the one
        // that follows.
        handler.updateFlags(request(R"({"type":"ztna","test_list":["os_type"]})"));
        QJsonObject ask = request(R"({"type":"ztna","test_list":["os_type"]})");
        ask.insert("period", period);
        handler.updateFlags(ask);
        QCOMPARE(handler.period(), milliseconds);
    }

    void periodThatMeansOneReport_data()
    {
        QTest::addColumn<QJsonValue>("period");
        QTest::newRow("rounds to 0 ms") << QJsonValue(0.00001);
        QTest::newRow("beyond 32-bit milliseconds") << QJsonValue(40000);
        QTest::newRow("zero") << QJsonValue(0);
        QTest::newRow("negative") << QJsonValue(-1);
        // Only a JSON number counts as a period. The text "0.001" is not converted, and neither is
        // the boolean below.
        QTest::newRow("a string") << QJsonValue("0.001");
        QTest::newRow("a boolean") << QJsonValue(true);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    }

    void periodThatMeansOneReport()
    {
        // While a period runs, a changed report waits for the next tick; without one, each
        // collect sends a changed report at once.
        QFETCH(QJsonValue, period);
        const QString process = uniqueProcessName("ztne");
        Ztna::ZtnaHandler handler;
        QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
        handler.updateFlags(processRequest(process, period));
        handler.collect(QUuid::createUuid());
        QVERIFY(spy.wait(lab::scaledMs(5000)));

        lab::NamedProcess running;
        // Starting the process changes the content between the two collections. Without that, the
        // second report would equal the first and never be sent.
        QVERIFY(running.start(process));
        handler.collect(QUuid::createUuid());
        QVERIFY(spy.wait(lab::scaledMs(5000)));
        QCOMPARE(reportAt(spy, 1).value("proc_list"), QJsonValue(QJsonArray{process}));
    }

    void changedReportWaitsForTheTick()
    {
        const QString process = uniqueProcessName("ztnf");
        Ztna::ZtnaHandler handler;
        QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
        // 0.03 minutes is 1800 ms: above the 1000 ms minimum, so it is kept as given, and far
        // longer than the 300 ms of silence checked below.
        handler.updateFlags(processRequest(process, 0.03));
        handler.collect(QUuid::createUuid());
        QVERIFY(spy.wait(lab::scaledMs(5000)));

        lab::NamedProcess running;
        QVERIFY(running.start(process));
        handler.collect(QUuid::createUuid());
        // The tick comes 1800 ms after the first report.
        QVERIFY(!spy.wait(quietMs));
        QVERIFY(spy.wait(lab::scaledMs(5000)));
        QCOMPARE(reportAt(spy, 1).value("proc_list"), QJsonValue(QJsonArray{process}));
    }

    // Runs the same request twice, first with a handler that lives and then with one destroyed
    // straight after collect. The first run proves the request does report, so the silence of the
    // second means something.
    void destroyedWhileCollecting()
    {
        // A period of one minute keeps ticks out of the test, so the living handler is expected to
        // report exactly once.
        const QByteArray ask = R"({"type":"ztna","test_list":["os_type","av_name","fw_name"],"period":1})";
        QList<QJsonValue> reports;
        {
            // The same collection, with its handler alive, reports once.
            Ztna::ZtnaHandler handler;
            QSignalSpy spy(&handler, &Ztna::ZtnaHandler::collected);
            handler.updateFlags(request(ask.constData()));
            handler.collect(QUuid::createUuid());
            QTRY_COMPARE(spy.size(), 1);
        }
        {
            Ztna::ZtnaHandler handler;
            // The list is declared outside the block because it must outlive the handler and still
            // be readable after it is gone.
            connect(&handler, &Ztna::ZtnaHandler::collected, this, [&](const QJsonValue& report) { reports << report; });
            handler.updateFlags(request(ask.constData()));
            handler.collect(QUuid::createUuid());
        }
        // The order matters: the pool tasks must finish first, so that anything they queued is
        // there when processEvents delivers it. The other way round, a late result could go
        // unnoticed.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QVERIFY(reports.isEmpty());
    }
};

// Supplies a QCoreApplication without a GUI, which the spies' waits and queued deliveries need.
QTEST_GUILESS_MAIN(TestZtnaHandler)
#include "test_ztna_handler.moc"

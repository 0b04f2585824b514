// The seven topic handlers: which tests a request wants, and the section each delivers.
#include "AntivirusHandler.h"
#include "FirewallHandler.h"
#include "KbHandler.h"
#include "LogCapture.h"
#include "NamedProcess.h"
#include "OsHandler.h"
#include "ProcessHandler.h"
#include "RegistryHandler.h"
#include "ServicesHandler.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>
#include <QThreadPool>
#include <atomic>
#include <memory>

namespace {

// Text that is not a JSON object gives an empty object, so a typing error in a test shows up as a
// request that wants nothing.
QJsonObject request(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Builds each handler with its default collector for the platform; tests that need fixed data
// construct the handler themselves. A name that matches none of the others gives the registry
// handler.
std::unique_ptr<QObject> makeHandler(const QString& kind)
{
    if (kind == QLatin1String("os"))
        return std::make_unique<Ztna::OsHandler>();
    if (kind == QLatin1String("process"))
        return std::make_unique<Ztna::ProcessHandler>();
    if (kind == QLatin1String("kb"))
        return std::make_unique<Ztna::KbHandler>();
    if (kind == QLatin1String("services"))
        return std::make_unique<Ztna::ServicesHandler>();
    if (kind == QLatin1String("antivirus"))
        return std::make_unique<Ztna::AntivirusHandler>();
    if (kind == QLatin1String("firewall"))
        return std::make_unique<Ztna::FirewallHandler>();
    return std::make_unique<Ztna::RegistryHandler>();
}

// The handlers are kept as plain QObject pointers and reached through their common interface. The
// result is null for an object that does not implement it.
Ztna::ZtnaHandlerInterface* topic(QObject* handler)
{
    return qobject_cast<Ztna::ZtnaHandlerInterface*>(handler);
}

// Collects once and waits for the section.
QJsonValue sectionOf(QObject* handler)
{
    // The signal is named as text because only QObject is known here, and that class does not
    // declare it.
    QSignalSpy spy(handler, SIGNAL(collected(QUuid, QJsonValue)));
    const QUuid uuid = QUuid::createUuid();
    topic(handler)->collect(uuid);
    // A handler with nothing to do answers inside collect(). Waiting then would run into the time
    // limit, because the one signal has already been counted.
    if (spy.isEmpty() && !spy.wait(lab::scaledMs(5000)))
        return QJsonValue(QJsonValue::Undefined);
    // A second answer or an answer to another request also counts as failure. Undefined is used
    // because null is a valid section, so a failed wait cannot pass for one.
    if (spy.size() != 1 || spy.first().at(0).toUuid() != uuid)
        return QJsonValue(QJsonValue::Undefined);
    return spy.first().at(1).toJsonValue();
}

// Test doubles for the platform collectors.
struct TwoProducts : Ztna::AntivirusInfoCollectorBase {
    // The second product tells an unknown age apart from other negative ones: -1 has to become
    // null in the section, while -2 is delivered as a number.
    void collectAvInfo(QList<QSharedPointer<Ztna::AVInfo>>& list) override
    {
        list.append(QSharedPointer<Ztna::AVInfo>(new Ztna::AVInfo{true, QStringLiteral("Kaspersky Lab : X"), QStringLiteral("1.0"), 3, 7}));
        list.append(QSharedPointer<Ztna::AVInfo>(new Ztna::AVInfo{true, QStringLiteral("DrWeb : Y"), QStringLiteral("2.0"), -1, -2}));
    }
};

// Fills every field, so that an empty field in the section can only come from the handler leaving
// out what was not asked for.
struct OneFirewall : Ztna::FirewallInfoCollectorBase {
    void collectFWInfo(QList<QSharedPointer<Ztna::FWInfo>>& list) override
    {
        list.append(QSharedPointer<Ztna::FWInfo>(new Ztna::FWInfo{true, QStringLiteral("pf"), QStringLiteral("3")}));
    }
};

// Knows a fixed set of updates; optionally holds each collection until released.
struct FixedUpdates : Ztna::KbInfoCollector {
    // Without a gate a collection runs straight through. With one, each collection takes one
    // permit and blocks until the test has released it.
    explicit FixedUpdates(std::shared_ptr<QSemaphore> gate = nullptr, std::shared_ptr<std::atomic<bool>> destroyed = nullptr)
        : gate(std::move(gate))
        , destroyed(std::move(destroyed))
    {
    }
    // Lets a test see when the last owner let go of the collector. The flag lives outside the
    // object, so it can be read afterwards.
    ~FixedUpdates() override
    {
        if (destroyed)
            *destroyed = true;
    }
    void collectKbInfo(Ztna::KBInfo& info) override
    {
        if (gate)
            gate->acquire();
        // KB2 is missing on purpose, so a request for it must not appear in the section.
        info.installedKbs = {QStringLiteral("KB1"), QStringLiteral("KB3")};
    }
    std::shared_ptr<QSemaphore> gate;
    std::shared_ptr<std::atomic<bool>> destroyed;
};

// Counts its collections, each held until released.
struct CountedUpdates : Ztna::KbInfoCollector {
    // The gate and the counter are shared with the test, so both remain valid for a run that ends
    // late.
    CountedUpdates(std::shared_ptr<QSemaphore> gate, std::shared_ptr<std::atomic<int>> runs)
        : gate(std::move(gate))
        , runs(std::move(runs))
    {
    }
    void collectKbInfo(Ztna::KBInfo& info) override
    {
        // Counted before the gate, so a run that has started but is still held is included. The
        // counter is atomic because collections run on pool threads while the test reads it.
        ++*runs;
        gate->acquire();
        info.installedKbs = {QStringLiteral("KB1")};
    }
    std::shared_ptr<QSemaphore> gate;
    std::shared_ptr<std::atomic<int>> runs;
};

// Returns only the first requested service. The section can then match neither the whole request
// nor an empty list by accident.
struct EchoServices : Ztna::ServicesInfoCollector {
    void collectRunningServicesInfo(Ztna::ServicesInfo& info, const QList<QString>& requested) override
    {
        info.runningServices = requested.mid(0, 1);
    }
};

} // namespace

class TestTopicHandlers : public QObject {
    Q_OBJECT

private slots:
    // Each known test name of a topic stands for one bit, and the expected number is their sum.
    // Names of other topics are passed over without spoiling the rest of the list.
    void wantedTests_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("flags");

        // Two of the three names belong to this topic and add up to 5, that is 4 + 1. The
        // antivirus name adds nothing.
        QTest::newRow("os: two tests") << "os" << QByteArray(R"({"test_list":["os_type","domain","av_name"]})") << 5;
        QTest::newRow("os: names are case-sensitive") << "os" << QByteArray(R"({"test_list":["OS_TYPE"]})") << 0;
        QTest::newRow("os: test_list not an array") << "os" << QByteArray(R"({"test_list":"os_type"})") << 0;
        QTest::newRow("os: no test_list") << "os" << QByteArray(R"({"type":"ztna"})") << 0;
        // All five bits together give 31, whatever the order of the names.
        QTest::newRow("antivirus: all") << "antivirus"
                                        << QByteArray(R"({"test_list":["av_scan","av_update","av_version","av_name","av_active"]})") << 31;
        QTest::newRow("antivirus: name must be a string") << "antivirus" << QByteArray(R"({"test_list":[["av_name"],8]})") << 0;
        QTest::newRow("firewall: version") << "firewall" << QByteArray(R"({"test_list":["fw_version"]})") << 4;
        // For processes, updates and services the test name alone is not enough: the list of names
        // must also hold at least one usable entry, or there would be nothing to look for.
        QTest::newRow("process: no proc_list") << "process" << QByteArray(R"({"test_list":["processes"]})") << 0;
        QTest::newRow("process: empty proc_list") << "process" << QByteArray(R"({"test_list":["processes"],"proc_list":[]})") << 0;
        // An empty text, null, an array and an object are no names, so this list counts as empty.
        QTest::newRow("process: only blanks") << "process" << QByteArray(R"({"test_list":["processes"],"proc_list":["",null,[1],{}]})") << 0;
        QTest::newRow("process: one name") << "process" << QByteArray(R"({"test_list":["processes"],"proc_list":["a"]})") << 1;
        QTest::newRow("process: list but no test") << "process" << QByteArray(R"({"test_list":[],"proc_list":["a"]})") << 0;
        QTest::newRow("kb: one update") << "kb" << QByteArray(R"({"test_list":["kb_list"],"kb_list":["KB1"]})") << 1;
        QTest::newRow("kb: no kb_list") << "kb" << QByteArray(R"({"test_list":["kb_list"]})") << 0;
        QTest::newRow("services: one service") << "services" << QByteArray(R"({"test_list":["services"],"service_list":["cron"]})") << 1;
        // The registry topic stays at 0 even for a complete request.
        QTest::newRow("registry: never wanted") << "registry" << QByteArray(R"({"test_list":["registry"],"reg_key_list":["HKLM\\x"]})") << 0;
    }

    void wantedTests()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, json);
        QFETCH(int, flags);
        const auto handler = makeHandler(kind);
        // Checked first, since the calls below go through the pointer without another test.
        QVERIFY(topic(handler.get()));
        topic(handler.get())->updateFlags(QJsonDocument::fromJson(json).object());
        QCOMPARE(topic(handler.get())->flagsValue(), flags);
    }

    // Flags are replaced by each request, not added up. A request without a test list clears them
    // just as resetFlags() does.
    void newRequestClearsTheOldOne()
    {
        Ztna::OsHandler handler;
        handler.updateFlags(request(R"({"test_list":["os_type"]})"));
        handler.updateFlags(request(R"({"type":"ztna"})"));
        QCOMPARE(handler.flagsValue(), 0);
        handler.updateFlags(request(R"({"test_list":["os_type"]})"));
        handler.resetFlags();
        QCOMPARE(handler.flagsValue(), 0);
    }

    void idleHandlerAnswersNullAtOnce_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"os", "process", "kb", "services", "antivirus", "firewall", "registry"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    // No request has been set, so collect() must emit before it returns: the count is checked
    // without running the event loop. The answer still carries the caller's identifier and is
    // null, which differs from an empty array.
    void idleHandlerAnswersNullAtOnce()
    {
        QFETCH(QString, kind);
        const auto handler = makeHandler(kind);
        QSignalSpy spy(handler.get(), SIGNAL(collected(QUuid, QJsonValue)));
        const QUuid uuid = QUuid::createUuid();
        topic(handler.get())->collect(uuid);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toUuid(), uuid);
        QVERIFY(spy.first().at(1).toJsonValue().isNull());
    }

    // A section keeps all its fields. Those not asked for hold an empty text, so the first request
    // fills only the version.
    void operationSystemSection()
    {
        Ztna::OsHandler handler;
        handler.updateFlags(request(R"({"test_list":["os_version"]})"));
        const QJsonObject versionOnly{{"type", ""}, {"version", QSysInfo::prettyProductName()}, {"domain", ""}};
        QCOMPARE(sectionOf(&handler), QJsonValue(versionOnly));

        handler.updateFlags(request(R"({"test_list":["os_type","os_version","domain"]})"));
        // Qt gives the product type in lower case, while the section starts it with a capital, so
        // ubuntu is expected as Ubuntu.
        QString type = QSysInfo::productType();
        type[0] = type[0].toUpper();
        const QJsonObject all{{"type", type}, {"version", QSysInfo::prettyProductName()}, {"domain", QSysInfo::machineHostName()}};
        QCOMPARE(sectionOf(&handler), QJsonValue(all));
    }

    // The process identifier in the name keeps it apart from processes of other test runs on the
    // same machine.
    void processSectionKeepsRequestedOrderAndCopies()
    {
        const QString name = QStringLiteral("ztna%1").arg(QCoreApplication::applicationPid());
        // A running process whose name the kernel cut to 15 characters is not reported under
        // the longer name.
        const QString longName = QStringLiteral("ztna-name-longer-than-fifteen") + name;
        lab::NamedProcess named;
        lab::NamedProcess numbered;
        lab::NamedProcess cut;
        QVERIFY(named.start(name));
        QVERIFY(numbered.start(QStringLiteral("5")));
        QVERIFY(cut.start(longName));

        Ztna::ProcessHandler handler;
        // Seven entries lead to three results. The number 5 is matched as the text "5", the name
        // asked for twice is reported twice, and the absent, empty, null and overlong entries drop
        // out.
        const QJsonArray requested{name, 5, "ztna-absent-name", QJsonValue::Null, "", name, longName};
        handler.updateFlags(QJsonObject{{"test_list", QJsonArray{"processes"}}, {"proc_list", requested}});
        QCOMPARE(sectionOf(&handler), QJsonValue(QJsonArray{name, "5", name}));
    }

    // With only the update test wanted, each product still gets a full record: false, empty texts
    // and null stand for what was not asked. The number of records does not depend on the tests
    // wanted.
    void antivirusSection_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("section");
        QTest::newRow("all tests")
            << QByteArray(R"({"test_list":["av_active","av_name","av_version","av_update","av_scan"]})")
            << QByteArray(R"([{"active":true,"name":"Kaspersky Lab : X","version":"1.0","last_update":3,"last_scan":7},
                              {"active":true,"name":"DrWeb : Y","version":"2.0","last_update":null,"last_scan":-2}])");
        QTest::newRow("update only")
            << QByteArray(R"({"test_list":["av_update"]})")
            << QByteArray(R"([{"active":false,"name":"","version":"","last_update":3,"last_scan":null},
                              {"active":false,"name":"","version":"","last_update":null,"last_scan":null}])");
    }

    void antivirusSection()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, section);
        Ztna::AntivirusHandler handler(new TwoProducts);
        handler.updateFlags(QJsonDocument::fromJson(json).object());
        QCOMPARE(sectionOf(&handler), QJsonValue(QJsonDocument::fromJson(section).array()));
    }

    // The collector reports an active firewall with a version, but only the name was requested, so
    // active is false and the version is empty.
    void firewallSection()
    {
        Ztna::FirewallHandler handler(new OneFirewall);
        handler.updateFlags(request(R"({"test_list":["fw_name"]})"));
        QCOMPARE(sectionOf(&handler), QJsonValue(QJsonArray{QJsonObject{{"active", false}, {"name", "pf"}, {"version", ""}}}));
    }

    // Collects twice to show that the warning is written for each run and not just for the first.
    // The section is an empty array, because the topic was asked and found nothing.
    void platformFirewallReportsNoneAndWarnsEachTime()
    {
        // Has to exist before the first collection, or that warning would be missing from the
        // count of two.
        lab::LogCapture log(QStringLiteral("Ztna_FirewallHelper"));
        Ztna::FirewallHandler handler;
        handler.updateFlags(request(R"({"test_list":["fw_active","fw_name","fw_version"]})"));
        QCOMPARE(sectionOf(&handler), QJsonValue(QJsonArray()));
        QCOMPARE(sectionOf(&handler), QJsonValue(QJsonArray()));
        QCOMPARE(log.messages(QtWarningMsg),
            QStringList(2, QStringLiteral("FirewallInfoCollector::collectFWInfo not implemented")));
    }

    // The section follows the request, not the collector's own order. KB3 appears twice as asked,
    // KB2 is not installed, and kb1 does not match because case counts.
    void updatesSectionInRequestedOrder()
    {
        Ztna::KbHandler handler(new FixedUpdates);
        handler.updateFlags(request(R"({"test_list":["kb_list"],"kb_list":["KB3","KB2","kb1","KB1","KB3"]})"));
        QCOMPARE(sectionOf(&handler), QJsonValue(QJsonArray{"KB3", "KB1", "KB3"}));
    }

    void servicesSectionComesFromTheCollector()
    {
        Ztna::ServicesHandler handler(new EchoServices);
        handler.updateFlags(request(R"({"test_list":["services"],"service_list":["cron","ssh"]})"));
        QCOMPARE(sectionOf(&handler), QJsonValue(QJsonArray{"cron"}));
    }

    // The topics are wanted here, so they answer with an empty array and not with the null of an
    // idle handler.
    void platformUpdatesAndServicesAreEmpty()
    {
        Ztna::KbHandler updates;
        updates.updateFlags(request(R"({"test_list":["kb_list"],"kb_list":["KB1"]})"));
        QCOMPARE(sectionOf(&updates), QJsonValue(QJsonArray()));
        Ztna::ServicesHandler services;
        services.updateFlags(request(R"({"test_list":["services"],"service_list":["cron"]})"));
        QCOMPARE(sectionOf(&services), QJsonValue(QJsonArray()));
    }

    // The gate keeps the first run from finishing while the request changes. Each answer must
    // belong to the request that was current when its collect() was called.
    void runningTaskKeepsItsOwnRequest()
    {
        auto gate = std::make_shared<QSemaphore>();
        Ztna::KbHandler handler(new FixedUpdates(gate));
        QSignalSpy spy(&handler, &Ztna::KbHandler::collected);
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();
        handler.updateFlags(request(R"({"test_list":["kb_list"],"kb_list":["KB1"]})"));
        handler.collect(first);
        handler.updateFlags(request(R"({"test_list":["kb_list"],"kb_list":["KB3"]})"));
        handler.collect(second);
        // One permit for each run. Released any earlier, the first run could end before the second
        // request was set, and the test would prove nothing.
        gate->release(2);
        QTRY_COMPARE(spy.size(), 2);
        // Stored by identifier, so the check does not depend on which answer arrives first.
        QHash<QUuid, QJsonValue> sections;
        for (const auto& arguments : spy)
            sections.insert(arguments.at(0).toUuid(), arguments.at(1).toJsonValue());
        QCOMPARE(sections.value(first), QJsonValue(QJsonArray{"KB1"}));
        QCOMPARE(sections.value(second), QJsonValue(QJsonArray{"KB3"}));
    }

    // Asked again and again while a run is pending, a topic keeps one run going and one waiting:
    // the newest request is answered, the ones in between are never run.
    void pendingRunIsNotQueuedTwice()
    {
        auto gate = std::make_shared<QSemaphore>();
        auto runs = std::make_shared<std::atomic<int>>(0);
        Ztna::KbHandler handler(new CountedUpdates(gate, runs));
        QSignalSpy spy(&handler, &Ztna::KbHandler::collected);
        handler.updateFlags(request(R"({"test_list":["kb_list"],"kb_list":["KB1"]})"));
        QList<QUuid> asked;
        // The first call starts a run that stays at the gate. Every later call only replaces the
        // one that waits, so of 50 requests the first and the last remain.
        for (int i = 0; i < 50; ++i) {
            asked << QUuid::createUuid();
            handler.collect(asked.last());
        }
        // More permits than the two runs need. If more runs were queued, they would then finish
        // and be counted instead of hanging at the gate.
        gate->release(50);
        QTRY_COMPARE(spy.size(), 2);
        // Two answers alone do not prove that no third one follows. Waiting for the pool and then
        // handling pending events gives any extra run or answer the chance to appear before the
        // counts are checked again.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(runs->load(), 2);
        QCOMPARE(spy.size(), 2);
        QCOMPARE(spy.at(0).at(0).toUuid(), asked.first());
        QCOMPARE(spy.at(1).at(0).toUuid(), asked.last());
    }

    // Shows who owns the collector: a pending task keeps it alive without the handler, and it is
    // destroyed once that task is done.
    void taskMayOutliveItsHandler()
    {
        auto gate = std::make_shared<QSemaphore>();
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        bool delivered = false;
        {
            Ztna::KbHandler handler(new FixedUpdates(gate, destroyed));
            // A direct connection runs the function inside the emit itself, so a late signal would
            // be noticed without any event loop.
            connect(&handler, &Ztna::KbHandler::collected, this, [&] { delivered = true; }, Qt::DirectConnection);
            handler.updateFlags(request(R"({"test_list":["kb_list"],"kb_list":["KB1"]})"));
            handler.collect(QUuid::createUuid());
        }
        // The handler is gone by now, but its collector must still exist, because the task has yet
        // to use it.
        QVERIFY(!*destroyed);
        gate->release();
        // Waits for the task to end, then handles events it may have posted, so that an answer
        // still under way would set the flag before it is checked.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        // The task took the gate, so it ran to its end after its handler was gone; then it
        // released the collector and reported to nobody.
        QCOMPARE(gate->available(), 0);
        QVERIFY(*destroyed);
        QVERIFY(!delivered);
    }
};

QTEST_GUILESS_MAIN(TestTopicHandlers)
#include "test_topic_handlers.moc"

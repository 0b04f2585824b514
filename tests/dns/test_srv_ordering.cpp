/*
 * Checks the ordering and filtering rules of DnsSrv on records built in memory, with no DNS server
 * involved. Records are sorted by priority, then by weight, and then reduced to host names. As the
 * order within a priority is random, the tests repeat the sort, accept each valid order or compare
 * shares of first places with wide bounds. Table-driven tests cover which inputs count as
 * addresses and which names are accepted as hosts.
 */
#include "DnsSrv.h"

#include <QtTest>

#include <map>

namespace {

// Lets a test write records as {priority, weight, target}.
std::vector<SrvRecord> records(std::initializer_list<SrvRecord> list)
{
    return std::vector<SrvRecord>(list);
}

// How often each target comes first over many orderings of the same group.
std::map<std::string, int> firstPlaces(const std::vector<SrvRecord>& group, int rounds)
{
    std::map<std::string, int> counts;
    for (int i = 0; i < rounds; ++i) {
        // Each round starts from the same input order, so the counts reflect the sort alone and
        // not the result of the round before. The group must not be empty, since front() is read.
        std::vector<SrvRecord> copy = group;
        DnsSrv::sortSrvRecordsWeightedRandomized(copy);
        ++counts[copy.front().target];
    }
    return counts;
}

} // namespace

class TestSrvOrdering : public QObject {
    Q_OBJECT

private slots:
    void prioritiesComeInAscendingOrder();
    void weightsSetTheChanceOfComingFirst_data();
    void weightsSetTheChanceOfComingFirst();
    void everyRecordIsKept();
    void addressesAreUsedAsTheyAre_data();
    void addressesAreUsedAsTheyAre();
    void hostNamesAreChecked_data();
    void hostNamesAreChecked();
};

void TestSrvOrdering::prioritiesComeInAscendingOrder()
{
    // One pass could give the right order by luck, so the random part is repeated.
    for (int round = 0; round < 50; ++round) {
        auto list = records({{20, 5, "c"}, {10, 5, "a"}, {10, 5, "b"}, {30, 0, "d"}});
        DnsSrv::sortSrvRecordsByPriority(list);
        // Runs on a list already sorted by priority and must not move records across priorities: c
        // (20) and d (30) have to stay behind a and b (10).
        DnsSrv::sortSrvRecordsByWeight(list);
        const std::vector<std::string> hosts = DnsSrv::getHostsFromSrvRecords(list);
        QCOMPARE(hosts.size(), size_t(4));
        QVERIFY((hosts[0] == "a" && hosts[1] == "b") || (hosts[0] == "b" && hosts[1] == "a"));
        QCOMPARE(hosts[2], std::string("c"));
        QCOMPARE(hosts[3], std::string("d"));
    }
}

void TestSrvOrdering::weightsSetTheChanceOfComingFirst_data()
{
    QTest::addColumn<QList<int>>("weights");
    QTest::addColumn<int>("heavy");   // index of the record expected first most often
    QTest::addColumn<double>("lowest"); // its least share of first places
    QTest::addColumn<double>("highest");

    // Bounds lie many standard deviations from the expected shares over 2000 rounds.
    QTest::newRow("two: 90 and 10") << QList<int>{10, 90} << 1 << 0.82 << 0.96;
    // Leaves the records without weight at most 5 % of the first places.
    QTest::newRow("three: 0, 0, 100") << QList<int>{0, 0, 100} << 2 << 0.95 << 1.0;
    QTest::newRow("equal weights") << QList<int>{50, 50} << 0 << 0.40 << 0.60;
    // The weights add up to 0, yet both records must lead about equally often instead of keeping
    // their input order.
    QTest::newRow("all zero") << QList<int>{0, 0} << 0 << 0.40 << 0.60;
}

// "t0", "t1", ...: the target names of the table's records.
static std::string targetName(int index)
{
    std::string name = "t";
    name += std::to_string(index);
    return name;
}

void TestSrvOrdering::weightsSetTheChanceOfComingFirst()
{
    QFETCH(QList<int>, weights);
    QFETCH(int, heavy);
    QFETCH(double, lowest);
    QFETCH(double, highest);

    std::vector<SrvRecord> group;
    for (int i = 0; i < weights.size(); ++i)
        group.push_back({1, static_cast<uint16_t>(weights[i]), targetName(i)});

    const int rounds = 2000;
    const auto counts = firstPlaces(group, rounds);
    // A target that never came first has no entry, and at() would throw for it, so its share is
    // taken as 0.
    const double share = counts.count(targetName(heavy)) ? counts.at(targetName(heavy)) / double(rounds) : 0.0;
    QVERIFY2(share >= lowest && share <= highest, qPrintable(QString::number(share)));
    // A lighter record still comes first now and then, unless it has no weight at all.
    if (weights.size() == 2 && weights[0] > 0)
        QVERIFY(counts.count("t0") && counts.at("t0") > 0);
}

void TestSrvOrdering::everyRecordIsKept()
{
    // Three records share a target, and the weights of priority 1 add up to 0 + 7 + 65535 + 65535
    // = 131077, more than 16 bits hold. No record may be lost or merged.
    auto list = records({{1, 0, "a"}, {1, 7, "a"}, {1, 65535, "b"}, {1, 65535, "c"}, {2, 1, "a"}});
    DnsSrv::sortSrvRecordsByPriority(list);
    DnsSrv::sortSrvRecordsByWeight(list);
    std::vector<std::string> hosts = DnsSrv::getHostsFromSrvRecords(list);
    // The only record of priority 2, so its place is fixed whatever the weights do.
    QCOMPARE(hosts.back(), std::string("a"));
    // Removes the random order, leaving only the question of which names are present and how
    // often.
    std::sort(hosts.begin(), hosts.end());
    QCOMPARE(hosts, (std::vector<std::string>{"a", "a", "a", "b", "c"}));
}

void TestSrvOrdering::addressesAreUsedAsTheyAre_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("IPv4") << "10.0.0.1";
    QTest::newRow("IPv6") << "fd00::1";
}

void TestSrvOrdering::addressesAreUsedAsTheyAre()
{
    QFETCH(QString, server);
    QVERIFY(DnsSrv::isValidIp(server));
    QCOMPARE(DnsSrv::getHostsListFromDnsSrvHost(server), QList<QString>{server});
}

void TestSrvOrdering::hostNamesAreChecked_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << "gw1.corp.test" << true;
    // A name needs no dot to be valid.
    QTest::newRow("single label, capitals") << "UTM-1" << true;
    QTest::newRow("empty (no service)") << "" << false;
    QTest::newRow("escaped dot") << "a\\.b.test" << false;
    QTest::newRow("underscore") << "bad_name.test" << false;
    QTest::newRow("space") << "a b.test" << false;
    QTest::newRow("leading hyphen") << "-a.test" << false;
    QTest::newRow("empty label") << "a..test" << false;
    // One character over the 63 that a DNS label may have.
    QTest::newRow("label of 64") << QString(64, QLatin1Char('a')) + ".test" << false;
    QTest::newRow("slash") << "host/path" << false;
}

void TestSrvOrdering::hostNamesAreChecked()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(DnsSrv::isValidHostName(name.toStdString()), valid);
}

QTEST_GUILESS_MAIN(TestSrvOrdering)
#include "test_srv_ordering.moc"

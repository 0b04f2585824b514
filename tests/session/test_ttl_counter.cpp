// Host fail-over order of one authorization.
#include "TtlCounter.h"

#include <QTest>

#include <optional>

// Pins down which host TtlCounter hands out as tries are used up, by calling `getUrl` repeatedly
// and by spending tries or moving hosts directly. Each test builds its own counter, since every
// call may change the order of hosts and the tries left.
class TestTtlCounter : public QObject {
    Q_OBJECT
private slots:
    void getUrlSequence_data();
    void getUrlSequence();
    void exhaustedAndEmpty();
    void movedHostStartsAgain();
};

void TestTtlCounter::getUrlSequence_data()
{
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QString>("expected"); // one letter per getUrl call

    QTest::newRow("one host is never counted") << QStringList{"A"} << "AAAAAAAAAAAA";
    // A first gives 5 answers, then each host in turn gives 6, so the 23 letters are 5 + 6 + 6 +
    // 6. The second run of A shows that a host gets tries again when its turn returns.
    QTest::newRow("two hosts: 5, then 6 each") << QStringList{"A", "B"} << "AAAAABBBBBBAAAAAABBBBBB";
    QTest::newRow("three hosts cycle") << QStringList{"A", "B", "C"} << "AAAAABBBBBBCCCCCCAAAAAA";
}

void TestTtlCounter::getUrlSequence()
{
    QFETCH(QStringList, hosts);
    QFETCH(QString, expected);
    TtlCounter counter(hosts);
    QString sequence;
    // The length of the expected string sets the number of calls, so a longer row tests further
    // into the cycle.
    for (qsizetype i = 0; i < expected.size(); ++i)
        sequence += counter.getUrl();
    QCOMPARE(sequence, expected);
    QCOMPARE(counter.moreThanOneHost(), hosts.size() > 1);
}

void TestTtlCounter::exhaustedAndEmpty()
{
    // The error a call throws; nothing when it throws none.
    const auto thrown = [](auto&& call) -> std::optional<TtlCounterErrors> {
        // Only TtlCounterErrors is caught; an exception of another type would leave the lambda
        // instead of passing as "nothing thrown".
        try {
            call();
        } catch (TtlCounterErrors error) {
            return error;
        }
        return std::nullopt;
    };
    QCOMPARE(thrown([] { TtlCounter(QList<QString>{}); }), std::optional(TtlCounterErrors::EmptyHostList));

    TtlCounter counter({"A", "B"});
    // Spends exactly the tries A has, and none of these calls may throw. Only the next one does.
    for (int i = 0; i < TtlCounter::TriesPerHost; ++i)
        counter.decreaseTtl();
    QCOMPARE(thrown([&] { counter.decreaseTtl(); }), std::optional(TtlCounterErrors::TtlExhausted));
    // Repeated to show that the error changes nothing: no tries come back and A stays in front, as
    // the next line confirms.
    QCOMPARE(thrown([&] { counter.decreaseTtl(); }), std::optional(TtlCounterErrors::TtlExhausted));
    QCOMPARE(counter.getUrlWithoutDecrement(), QString("A"));
    QCOMPARE(counter.getUrl(), QString("B")); // A had no tries left
}

void TestTtlCounter::movedHostStartsAgain()
{
    TtlCounter counter({"A", "B"});
    // Two tries are spent before A moves away. If they weren't restored, the loop below would
    // reach B two calls early.
    counter.getUrl();
    counter.getUrl();
    counter.moveFrontToBack();
    QCOMPARE(counter.getUrlWithoutDecrement(), QString("B"));
    // With two hosts, the second move brings A to the front again.
    counter.moveFrontToBack();
    // A came back with all its tries.
    for (int i = 0; i < TtlCounter::TriesPerHost; ++i)
        QCOMPARE(counter.getUrl(), QString("A"));
    QCOMPARE(counter.getUrl(), QString("B"));
}

QTEST_GUILESS_MAIN(TestTtlCounter)
#include "test_ttl_counter.moc"

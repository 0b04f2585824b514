/*
 * Checks the Wireguard statistics table of the authorization page, from incoming JSON to displayed
 * text. Some tests hand the page a message or an authorization state and read the result back
 * through the table's model, so parsing, formatting and change signals are covered together.
 * Others build a single line or a bare model, where units, durations and signals can be checked
 * without a page. The page reads its option while it is being built, so main switches the option
 * on before the runner constructs one.
 */
#include "Prerequisite.h"
#include "ProfileAuthorization.h"
#include "ProfileFixtures.h"
#include "TimeScale.h"
#include "WireguardsStatsLayout.h"
#include "WireguardStatisticModel.h"

#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QLocale>
#include <QTranslator>
#include "AgentTranslator.h"
#include <QSignalSpy>
#include <QTableView>
#include <QTime>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// The counters are cast to qint64 because QJsonValue has no constructor for unsigned 64-bit
// numbers. The loss is a fraction, so 0.75 means 75 per cent. The value of estimated_rtt is fixed
// because the tests need the key but compare no cell with it.
QJsonObject statsObject(qint64 sinceHandshake, quint64 sent, quint64 received, double loss)
{
    return {{"time_since_last_handshake", sinceHandshake},
            {"tx_bytes", qint64(sent)},
            {"rx_bytes", qint64(received)},
            {"estimated_loss", loss},
            {"estimated_rtt", 12}};
}

// An invalid variant converts to an empty string, so a cell without data fails the text comparison
// instead of crashing.
QString shown(const QAbstractItemModel *model, int row, int column)
{
    return model->data(model->index(row, column)).toString();
}

} // namespace

// Runs with the client's hidden "show-wg-stats" option, which the page reads when it is built.
class TestWireguardStatistics : public QObject {
    Q_OBJECT

private:
    QSharedPointer<ProfilesListModel> profiles;
    std::unique_ptr<ProfileAuthorization> page;

    // The search is by type, so a second QTableView inside the page could make it ambiguous. It
    // returns null when the page has no table, and stats() would dereference that null.
    QTableView *table() const { return page->findChild<QTableView *>(); }
    const QAbstractItemModel *stats() const { return table()->model(); }

private slots:
    // QtTest calls this before each test function and again for each data row, so no values or
    // running clock carry over from one case to the next.
    void init()
    {
        profiles.reset(new ProfilesListModel);
        page = std::make_unique<ProfileAuthorization>(profiles);
    }

    void cleanup()
    {
        // The page goes first, while the profile list it was given is still held here.
        page.reset();
        profiles.reset();
    }

    void tableHasSixCaptionedRows()
    {
        QVERIFY(table());
        // The page itself is not shown in these tests, so isVisible() would be false in any case.
        // isHidden() tells whether the table itself is hidden.
        QVERIFY(table()->isHidden());
        QCOMPARE(stats()->rowCount(), 6);
        QCOMPARE(stats()->columnCount(), 3);
        const QStringList captions{"Wireguard Statistic", "Sent", "Received", "Dropped", "Session", "Handshake"};
        for (int row = 0; row < captions.size(); ++row)
            QCOMPARE(shown(stats(), row, 0), captions.at(row));
        // The title covers the full width. Session and handshake have no unit, so their value also
        // takes the unit column.
        QCOMPARE(table()->columnSpan(0, 0), 3);
        QCOMPARE(table()->columnSpan(4, 1), 2);
        QCOMPARE(table()->columnSpan(5, 1), 2);
        // Rows as high as the font their text is drawn in.
        for (int row = 0; row < stats()->rowCount(); ++row) {
            const QFont font = stats()->data(stats()->index(row, 0), Qt::FontRole).value<QFont>();
            QVERIFY2(table()->rowHeight(row) >= QFontMetrics(font).height(), qPrintable(QString::number(row)));
        }
    }

    void cellRoles()
    {
        const QFont title = stats()->data(stats()->index(0, 0), Qt::FontRole).value<QFont>();
        QCOMPARE(title.pointSize(), 9);
        QVERIFY(title.bold());
        QVERIFY(!stats()->data(stats()->index(1, 0), Qt::FontRole).value<QFont>().bold());
        QCOMPARE(stats()->data(stats()->index(0, 0), Qt::TextAlignmentRole).toInt(), int(Qt::AlignHCenter));
        QCOMPARE(stats()->data(stats()->index(2, 1), Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));
        // Columns run from 0 to 2, so this asks for one past the end and must get an invalid
        // variant.
        QVERIFY(!stats()->data(stats()->index(1, 3)).isValid());
        QVERIFY(!stats()->data(stats()->index(1, 1), Qt::ToolTipRole).isValid());
        QVERIFY(!stats()->data(QModelIndex()).isValid());
    }

    void statisticsFillTheRows()
    {
        QSignalSpy changes(stats(), &QAbstractItemModel::dataChanged);
        // The clock is read before the message is sent. If a second passes before the page
        // computes the handshake time, the result is one second later, which is why both before -
        // 30 and before - 29 are accepted.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        page->onMessageForUi({{"message_type", 1}, {"wireguard_statictic_object", statsObject(30, 1536, 12, 0.75)}});

        const QLocale locale = QLocale::system();
        // Builds the expected number and unit from the same system locale the cells are compared
        // in, so the test holds in any language. In English 1536 gives "1.50" and "KiB".
        const auto parts = [&](qint64 bytes) {
            return locale.formattedDataSize(bytes, 2, QLocale::DataSizeIecFormat).split(' ');
        };
        QCOMPARE(shown(stats(), 1, 1), parts(1536).at(0));
        QCOMPARE(shown(stats(), 1, 2), parts(1536).at(1));
        QCOMPARE(shown(stats(), 2, 1), parts(12).at(0));
        QCOMPARE(shown(stats(), 2, 2), parts(12).at(1));
        // The loss estimate is a share of the packets, shown in per cent.
        QCOMPARE(shown(stats(), 3, 1), locale.toString(75.0, 'f', 1));
        QCOMPARE(shown(stats(), 3, 2), QStringLiteral("%"));

        const QString handshake = shown(stats(), 5, 1);
        const QStringList possible{
            locale.toString(QDateTime::fromSecsSinceEpoch(before - 30), QLocale::NarrowFormat),
            locale.toString(QDateTime::fromSecsSinceEpoch(before - 29), QLocale::NarrowFormat)};
        QVERIFY2(possible.contains(handshake), qPrintable(handshake));

        // One repaint per changed row, over its value and unit cells.
        QCOMPARE(changes.count(), 4);
        for (const auto &change : changes) {
            QCOMPARE(change.at(0).toModelIndex().column(), 1);
            QCOMPARE(change.at(1).toModelIndex().column(), 2);
        }
    }

    void englishByteCounts()
    {
        // Separately from the system locale: the number and unit split of one known locale.
        WireguardStatisticLine line(StatisticValueType::ByteCount, nullptr);
        // The literals below are English, so they hold only under an English or C locale. 1536 /
        // 1024 is shown with two decimals as 1.50, while plain bytes stay a whole number.
        KAVRO_REQUIRE(QLocale::system().language() == QLocale::English
                          || QLocale::system().language() == QLocale::C, "needs an English or C system locale");
        line.setStatValue(quint64(1536));
        QCOMPARE(line.getDisplayStatValue().toString(), QString("1.50"));
        QCOMPARE(line.statUnits(), QString("KiB"));
        line.setStatValue(quint64(12));
        QCOMPARE(line.getDisplayStatValue().toString(), QString("12"));
        QCOMPARE(line.statUnits(), QString("bytes"));
    }

    // A Russian window names every unit in Russian, bytes as well as the binary multiples.
    void byteUnitsInOneLanguage()
    {
        std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(QStringLiteral("ru_RU")));
        QVERIFY(translator);
        QVERIFY(AgentTranslator::installTranslator(*qApp, translator.get()));
        WireguardStatisticLine line(StatisticValueType::ByteCount, nullptr);
        // Russian counts take the plural form their last digits ask for.
        const QList<QPair<quint64, QString>> counts = {
            {0, "байт"}, {1, "байт"}, {2, "байта"}, {4, "байта"}, {5, "байт"}, {11, "байт"}, {12, "байт"},
            {21, "байт"}, {22, "байта"}, {92, "байта"}, {124, "байта"}, {228, "байт"}, {1011, "байт"}};
        // The counts stay below 1024, so the unit remains bytes. 22 ends in 2 and takes "байта",
        // but 12 and 1011 fall under the exception for endings 11 to 14 and take "байт".
        for (const auto &[count, unit] : counts) {
            line.setStatValue(count);
            QVERIFY2(line.statUnits() == unit, qPrintable(QStringLiteral("%1 %2").arg(count).arg(line.statUnits())));
        }
        line.setStatValue(quint64(1536));
        QCOMPARE(line.statUnits(), QStringLiteral("КиБ"));
        // 3 << 20 is 3145728, exactly 3 MiB, which moves the unit one step past KiB.
        line.setStatValue(quint64(3) << 20);
        QCOMPARE(line.statUnits(), QStringLiteral("МиБ"));
        // Takes the translation out again so that the next value must come back with the English
        // unit, and later tests do not inherit Russian texts.
        QCoreApplication::removeTranslator(translator.get());
        line.setStatValue(quint64(228));
        QCOMPARE(line.statUnits(), QStringLiteral("bytes"));
    }

    // One row per key, so the test runs five times and shows that no single key is optional.
    void incompleteStatisticsChangeNothing_data()
    {
        QTest::addColumn<QString>("missing");
        for (const char *key : {"time_since_last_handshake", "tx_bytes", "rx_bytes", "estimated_loss", "estimated_rtt"})
            QTest::newRow(key) << QString(key);
    }

    void incompleteStatisticsChangeNothing()
    {
        QFETCH(QString, missing);
        // A complete report gives the cells known contents first. The spy is created afterwards,
        // so the signals of this report are not counted.
        page->updateWireguardStatistic(statsObject(1, 100, 200, 0));
        const QString sentBefore = shown(stats(), 1, 1);
        const QString handshakeBefore = shown(stats(), 5, 1);
        QSignalSpy changes(stats(), &QAbstractItemModel::dataChanged);

        // The values differ from the first report in the age, both counters and the loss, so a
        // partly applied message would show up as a signal or a changed cell.
        QJsonObject incomplete = statsObject(5, 999999, 999999, 3);
        incomplete.remove(missing);
        page->onMessageForUi({{"message_type", 1}, {"wireguard_statictic_object", incomplete}});

        QCOMPARE(changes.count(), 0);
        QCOMPARE(shown(stats(), 1, 1), sentBefore);
        QCOMPARE(shown(stats(), 5, 1), handshakeBefore);
    }

    void viewFollowsTheAuthorizedState()
    {
        const QString zero = QStringLiteral("0:00:00");
        page->onAuthUpdateState(States::Authorized, "Successfully authorized");
        QVERIFY(!table()->isHidden());
        QCOMPARE(shown(stats(), 4, 1), zero);

        QSignalSpy changes(stats(), &QAbstractItemModel::dataChanged);
        // Waits for the session clock to report a change. The text is then polled separately,
        // because a first change signal does not by itself prove that the shown time has left
        // zero.
        QVERIFY(changes.wait(lab::scaledMs(1500)));
        QTRY_COMPARE_WITH_TIMEOUT(shown(stats(), 4, 1) != zero, true, lab::scaledMs(2500));

        page->onAuthUpdateState(States::Authorized, "again"); // a repeated report starts from 0
        QCOMPARE(shown(stats(), 4, 1), zero);

        page->updateWireguardStatistic(statsObject(1, 4096, 0, 0));
        const QString sent = shown(stats(), 1, 1);
        page->onAuthUpdateState(States::Unauthorized, "Not authorized");
        QVERIFY(table()->isHidden());
        QCOMPARE(shown(stats(), 4, 1), zero);
        QCOMPARE(shown(stats(), 1, 1), sent); // values stay until new ones arrive
        changes.clear();
        // The wait lasts longer than a full second, enough for a clock that was still running to
        // move on.
        QVERIFY(!changes.wait(1300)); // the clock stopped
    }

    // 3600 + 120 + 3 seconds must read 1:02:03. Hours are not wrapped at 24, so 90000 seconds read
    // 25:00:00, where a time of day would start again at 1:00:00.
    void durationsAreDurations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "0:00:00";
        QTest::newRow("five seconds") << qint64(5) << "0:00:05";
        QTest::newRow("an hour and a bit") << qint64(3600 + 2 * 60 + 3) << "1:02:03";
        QTest::newRow("past a day") << qint64(25 * 3600) << "25:00:00";
    }

    void durationsAreDurations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        WireguardStatisticLine line(StatisticValueType::Duration, nullptr);
        line.setStatValue(seconds);
        QCOMPARE(line.getDisplayStatValue().toString(), text);
        QVERIFY(line.statUnits().isEmpty());
    }

    void noHandshakeYetShowsADash()
    {
        page->updateWireguardStatistic(statsObject(5, 1, 1, 0));
        // The date format depends on the locale, so the check looks just for a digit. It proves
        // that a real time was shown before the dash replaces it.
        QVERIFY(shown(stats(), 5, 1).contains(QRegularExpression(QStringLiteral("\\d"))));
        // A negative age means that there has been no handshake, so no date may be calculated from
        // it.
        page->updateWireguardStatistic(statsObject(-1, 1, 1, 0));
        QCOMPARE(shown(stats(), 5, 1), QStringLiteral("\u2014"));
    }

    // Setting an equal value still emits the signal, so two calls with 5 count as two. Listeners
    // can rely on a signal per report, not on the value having changed.
    void linesAnnounceEveryValue()
    {
        WireguardStatisticModel model;
        WireguardStatisticLine *line = model.getRow(1);
        QSignalSpy values(line, &WireguardStatisticLine::statValueChanged);
        QSignalSpy headers(line, &WireguardStatisticLine::statHeaderChanged);
        line->setStatValue(quint64(5));
        line->setStatValue(quint64(5));
        line->setStatHeader("Sent");
        QCOMPARE(values.count(), 2);
        QCOMPARE(headers.count(), 1);
        // Rows are 0 to 5. An index just outside either end gives null, not a neighbouring row.
        QCOMPARE(model.getRow(6), nullptr);
        QCOMPARE(model.getRow(-1), nullptr);
        // Reading through the property system also proves that the enum is known to the
        // meta-object system and can be taken back out of a variant.
        QCOMPARE(line->property("statType").value<StatisticValueType>(), StatisticValueType::ByteCount);
    }
};

// The application object has to exist before any widget is built, and the option has to be set
// before qExec reaches init().
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    fixtures::enableStatisticsOption();
    TestWireguardStatistics test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_wireguard_statistics.moc"

/*
 * Shows the statistics model in a table view of fixed size, with no headers, grid or scroll bars.
 * The constructor ties view and model together and merges cells; the fitting step then measures
 * the longest texts the columns are expected to hold, not the current ones, so the table keeps its
 * size while values change. Showing the table fits it again and starts the session clock, and
 * hiding it stops the clock.
 */
#include "WireguardsStatsLayout.h"

#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// Space above and below a line of text inside a row, and between the columns' texts.
constexpr int RowPadding = 2;
constexpr int ColumnGap = 6;
// The widest texts the value and unit columns will show.
constexpr double WidestNumber = 1023.99;
// 3599999 seconds, displayed as "999:59:59".
constexpr qint64 LongestSession = 999 * 3600 + 59 * 60 + 59;
// The index of the last byte unit: 2^60 bytes is 1 EiB, and the shift that makes it still fits a
// qint64.
constexpr int LargestUnitPower = 6;

int widest(const QFontMetrics &metrics, const QStringList &texts)
{
    int width = 0;
    for (const QString &text : texts)
        width = qMax(width, metrics.horizontalAdvance(text));
    return width;
}

// A throwaway line formats the value by the same code the table uses, so the measured text follows
// any change in the display format.
QString shownValue(StatisticValueType type, const QVariant &value)
{
    WireguardStatisticLine line(type, nullptr);
    line.setStatValue(value);
    return line.getDisplayStatValue().toString();
}

QString unitsOf(StatisticValueType type, const QVariant &value)
{
    WireguardStatisticLine line(type, nullptr);
    line.setStatValue(value);
    return line.statUnits();
}

} // namespace

WireguardsStatsLayout::WireguardsStatsLayout(QObject *parent)
    : QObject(parent)
{
    tableView.setModel(&statsModel);
    tableView.setGridStyle(Qt::NoPen);
    // An invisible grid would still take a pixel from every cell.
    tableView.setShowGrid(false);
    tableView.setFrameStyle(QFrame::NoFrame | QFrame::Plain);
    tableView.setFocusPolicy(Qt::NoFocus);
    tableView.setSelectionMode(QAbstractItemView::NoSelection);
    tableView.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView.horizontalHeader()->hide();
    tableView.verticalHeader()->hide();
    tableView.horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableView.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

    tableView.setSpan(WireguardStatisticModel::TitleRow, 0, 1, 3);
    // Durations and timestamps leave the unit empty, so their text may run over both columns.
    tableView.setSpan(WireguardStatisticModel::SessionRow, 1, 1, 2);
    tableView.setSpan(WireguardStatisticModel::HandshakeRow, 1, 1, 2);
    fitToContents();
}

void WireguardsStatsLayout::fitToContents()
{
    // The model's own FontRole is asked, so that the measuring font is the one the cells are drawn
    // in.
    const auto fontOf = [this](int row) {
        return statsModel.data(statsModel.index(row, 0), Qt::FontRole).value<QFont>();
    };
    const QFontMetrics title(fontOf(WireguardStatisticModel::TitleRow));
    const QFontMetrics body(fontOf(WireguardStatisticModel::SentRow));
    tableView.setFont(fontOf(WireguardStatisticModel::SentRow));
    // The view leaves this much on either side of a cell's text; its text layout may round up.
    const int textMargins =
        2 * (tableView.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &tableView) + 1) + ColumnGap;

    const int bodyHeight = body.height() + 2 * RowPadding;
    // Otherwise the header's default minimum could force rows taller than the text needs.
    tableView.verticalHeader()->setMinimumSectionSize(1);
    for (int row = 0; row < statsModel.rowCount(); ++row)
        tableView.setRowHeight(row, row == WireguardStatisticModel::TitleRow ? title.height() + 2 * RowPadding
                                                                            : bodyHeight);

    // The title is left out here and measured on its own below, being bold and spanning all
    // columns.
    QStringList captions;
    for (int row = WireguardStatisticModel::SentRow; row < statsModel.rowCount(); ++row)
        captions << statsModel.getRow(row)->statHeader();
    QStringList units{unitsOf(StatisticValueType::Fraction, 0.0)};
    // One sample for each unit: power 0 gives 1 byte, power 2 gives 1048576, which is 1 MiB.
    for (int power = 0; power <= LargestUnitPower; ++power)
        units << unitsOf(StatisticValueType::ByteCount, qint64(1) << (10 * power));
    // Month, day, hour, minute and second all have two digits, which makes for a long timestamp.
    const QDateTime lateInTheYear(QDate(2000, 12, 28), QTime(23, 59, 59));
    const QStringList spanned{shownValue(StatisticValueType::Duration, LongestSession),
                              shownValue(StatisticValueType::Timestamp, lateInTheYear.toSecsSinceEpoch()),
                              shownValue(StatisticValueType::Timestamp, 0)};

    const int captionWidth = widest(body, captions) + textMargins;
    const int valueWidth = widest(body, {QLocale::system().toString(WidestNumber, 'f', 2),
                                         shownValue(StatisticValueType::Fraction, 1.0)}) + textMargins;
    int unitWidth = widest(body, units) + textMargins;
    // The session and handshake texts span the value and unit columns.
    unitWidth = qMax(unitWidth, widest(body, spanned) + textMargins - valueWidth);
    int total = captionWidth + valueWidth + unitWidth;
    const int titleWidth = title.horizontalAdvance(statsModel.getRow(WireguardStatisticModel::TitleRow)->statHeader())
                           + textMargins;
    // A title wider than the columns widens the last one: title 230 against a total of 200 adds 30
    // to the units.
    if (titleWidth > total) {
        unitWidth += titleWidth - total;
        total = titleWidth;
    }
    tableView.setColumnWidth(0, captionWidth);
    tableView.setColumnWidth(1, valueWidth);
    tableView.setColumnWidth(2, unitWidth);

    int height = 0;
    for (int row = 0; row < statsModel.rowCount(); ++row)
        height += tableView.rowHeight(row);
    const int frame = 2 * tableView.frameWidth();
    tableView.setFixedSize(total + frame, height + frame);
}

void WireguardsStatsLayout::addToLayout(QVBoxLayout *layout)
{
    // The table gets the layout's widget as its parent but remains a member of this object, so
    // this object must be destroyed before that widget, which would otherwise delete the table
    // itself.
    layout->addWidget(&tableView, 0, Qt::AlignHCenter);
    tableView.hide();
    statsModel.stopSessionTimer();
}

WireguardStatisticModel *WireguardsStatsLayout::model() const
{
    return const_cast<WireguardStatisticModel *>(&statsModel);
}

void WireguardsStatsLayout::show()
{
    // The application's style may have changed since the table was built.
    fitToContents();
    tableView.show();
    // Each call restarts the count from zero, even when the table is already visible.
    statsModel.startSessionTimer();
}

void WireguardsStatsLayout::hide()
{
    tableView.hide();
    statsModel.stopSessionTimer();
}

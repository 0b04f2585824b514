#include "WireguardsStatsLayout.h"

#include <QFont>
#include <QHeaderView>
#include <QVBoxLayout>

namespace {
constexpr int RowHeight = 10;
constexpr int ValueColumnWidth = 75;
} // namespace

WireguardsStatsLayout::WireguardsStatsLayout(QObject *parent)
    : QObject(parent)
{
    QFont font;
    font.setPointSize(8);
    tableView.setFont(font);
    tableView.setModel(&statsModel);
    tableView.setGridStyle(Qt::NoPen);
    tableView.setFrameStyle(QFrame::NoFrame | QFrame::Plain);
    tableView.setFocusPolicy(Qt::NoFocus);
    tableView.setSelectionMode(QAbstractItemView::NoSelection);

    tableView.verticalHeader()->setMinimumSectionSize(RowHeight);
    for (int row = 0; row < statsModel.rowCount(); ++row)
        tableView.setRowHeight(row, RowHeight);
    tableView.setColumnWidth(1, ValueColumnWidth);
    tableView.setColumnWidth(2, ValueColumnWidth);
    tableView.horizontalHeader()->hide();
    tableView.verticalHeader()->hide();

    tableView.setSpan(WireguardStatisticModel::TitleRow, 0, 1, 3);
    tableView.setSpan(WireguardStatisticModel::SessionRow, 1, 1, 2);
    tableView.setSpan(WireguardStatisticModel::HandshakeRow, 1, 1, 2);
}

void WireguardsStatsLayout::addToLayout(QVBoxLayout *layout)
{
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
    tableView.show();
    statsModel.startSessionTimer();
}

void WireguardsStatsLayout::hide()
{
    tableView.hide();
    statsModel.stopSessionTimer();
}

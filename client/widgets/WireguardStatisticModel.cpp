/*
 * Presents a list of line objects as a three-column table. Setting a value on a line makes it emit
 * its change signal, which the constructor wires to dataChanged for that row, so writers touch
 * only the line. The session row is driven from here: one timer and one start time serve the whole
 * process, and a tick recomputes the elapsed seconds.
 */
#include "WireguardStatisticModel.h"

#include <QDateTime>
#include <QFont>
#include <QPair>
#include <QTimer>

namespace {

constexpr int SessionTickMs = 1000;
constexpr int ColumnCount = 3;

// Created on first use, after the application object, and never destroyed: a timer torn down
// at exit would outlive the event dispatcher it was registered with.
QTimer &sessionTimer()
{
    static QTimer *const timer = new QTimer;
    return *timer;
}

// Seconds since the epoch at the last start, 0 while stopped; shared by all models, as the timer
// is.
qint64 sessionStart = 0;

} // namespace

WireguardStatisticModel::WireguardStatisticModel(QObject *parent)
    : QAbstractTableModel(parent)
{
    sessionTimer().setInterval(SessionTickMs);
    connect(&sessionTimer(), &QTimer::timeout, this, &WireguardStatisticModel::onSessionTick);

    // The order must match the Row enum, by which rows are addressed: Session is fifth here and
    // SessionRow is 4.
    static const QList<QPair<QString, StatisticValueType>> definitions{
        {tr("Wireguard Statistic"), StatisticValueType::ByteCount},
        {tr("Sent"), StatisticValueType::ByteCount},
        {tr("Received"), StatisticValueType::ByteCount},
        {tr("Dropped"), StatisticValueType::Fraction},
        {tr("Session"), StatisticValueType::Duration},
        {tr("Handshake"), StatisticValueType::Timestamp},
    };
    for (const auto &[caption, type] : definitions) {
        WireguardStatisticLine *line = appendRow(type);
        line->setStatHeader(caption);
        // Captured by value below; it stays right because rows are only appended. The unit column
        // is announced with the value since it can change too: 1023 to 1024 turns bytes into KiB.
        const int row = rows.size() - 1;
        connect(line, &WireguardStatisticLine::statValueChanged, this,
                [this, row] { emit dataChanged(index(row, 1), index(row, columnCount() - 1)); });
    }
}

int WireguardStatisticModel::rowCount(const QModelIndex &) const
{
    return rows.size();
}

int WireguardStatisticModel::columnCount(const QModelIndex &) const
{
    return ColumnCount;
}

QVariant WireguardStatisticModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const WireguardStatisticLine *line = getRow(index.row());
    if (!line)
        return {};

    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0:
            return line->statHeader();
        case 1:
            return line->getDisplayStatValue();
        case 2:
            return line->statUnits();
        default:
            return {};
        }
    case Qt::FontRole: {
        QFont font;
        font.setPointSize(9);
        if (index.row() == TitleRow)
            font.setWeight(QFont::Bold);
        return font;
    }
    case Qt::TextAlignmentRole:
        return int(index.row() == TitleRow ? Qt::AlignHCenter : Qt::AlignLeft);
    default:
        return {};
    }
}

WireguardStatisticLine *WireguardStatisticModel::getRow(int row) const
{
    return row >= 0 && row < rows.size() ? rows.at(row) : nullptr;
}

WireguardStatisticLine *WireguardStatisticModel::appendRow(StatisticValueType type)
{
    const int row = rows.size();
    beginInsertRows(QModelIndex(), row, row);
    // The model is the line's parent and so deletes it.
    auto *line = new WireguardStatisticLine(type, this);
    rows.append(line);
    endInsertRows();
    return line;
}

void WireguardStatisticModel::startSessionTimer()
{
    sessionStart = QDateTime::currentSecsSinceEpoch();
    rows.at(SessionRow)->setStatValue(qint64(0));
    sessionTimer().start();
}

void WireguardStatisticModel::stopSessionTimer()
{
    // Stopped before the start time is cleared: a tick against 0 would show the seconds since the
    // epoch.
    sessionTimer().stop();
    sessionStart = 0;
    rows.at(SessionRow)->setStatValue(qint64(0));
}

void WireguardStatisticModel::onSessionTick()
{
    // Taken from the clock rather than by counting ticks, so a late tick loses no time. If the
    // clock was set back past the start, the negative value is displayed as 0:00:00.
    rows.at(SessionRow)->setStatValue(QDateTime::currentSecsSinceEpoch() - sessionStart);
}

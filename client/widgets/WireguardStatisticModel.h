#pragma once

#include "WireguardStatisticLine.h"

#include <QAbstractTableModel>
#include <QList>

// The tunnel statistics table: a title row, three byte-count rows, the session clock and the
// time of the last handshake; columns are caption, value and unit.
class WireguardStatisticModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Row { TitleRow = 0, SentRow, ReceivedRow, DroppedRow, SessionRow, HandshakeRow };

    explicit WireguardStatisticModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    WireguardStatisticLine *getRow(int row) const;
    WireguardStatisticLine *appendRow(StatisticValueType type);

    // The session clock is one per process: it counts from the last start.
    void startSessionTimer();
    void stopSessionTimer();

private:
    void onSessionTick();

    QList<WireguardStatisticLine *> rows;
};

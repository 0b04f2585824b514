#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

// How a statistics row shows its value.
enum class StatisticValueType : int {
    ByteCount = 0, // a byte count: the number in the value column, the unit in the units column
    Duration = 1,  // seconds, shown as hours, minutes and seconds ("25:03:07")
    Timestamp = 2, // seconds since the epoch; 0 (never) shows a dash
    Fraction = 3,  // a share from 0 to 1, shown in per cent with the sign in the units column
};
Q_DECLARE_METATYPE(StatisticValueType)

// One row of the tunnel statistics table.
class WireguardStatisticLine : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statHeader READ statHeader WRITE setStatHeader NOTIFY statHeaderChanged)
    Q_PROPERTY(QVariant statValue READ statValue WRITE setStatValue NOTIFY statValueChanged)
    Q_PROPERTY(QString statUnits READ statUnits)
    Q_PROPERTY(StatisticValueType statType READ statType)

public:
    WireguardStatisticLine(StatisticValueType type, QObject *parent);

    // Always announces the change, also for an equal value.
    void setStatValue(const QVariant &value);
    void setStatHeader(const QString &header);

    StatisticValueType statType() const { return type; }
    QString statHeader() const { return header; }
    QVariant statValue() const { return value; }
    QString statUnits() const { return units; }

    QVariant getDisplayStatValue() const;

signals:
    void statHeaderChanged();
    void statValueChanged();

private:
    StatisticValueType type;
    QString header;
    QVariant value;
    QString units;
};

#include "WireguardStatisticLine.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <QTime>

namespace {

const QLocale &displayLocale()
{
    static const QLocale locale = QLocale::system();
    return locale;
}

// The loss estimate arrives as a float; a byte count shows its whole-number part.
qint64 byteCountOf(const QVariant &value)
{
    const auto type = value.metaType().id();
    if (type == QMetaType::Float || type == QMetaType::Double)
        return static_cast<qint64>(value.toDouble());
    return value.toLongLong();
}

QStringList formattedByteCount(const QVariant &value)
{
    return displayLocale().formattedDataSize(byteCountOf(value), 2, QLocale::DataSizeIecFormat).split(QLatin1Char(' '));
}

} // namespace

WireguardStatisticLine::WireguardStatisticLine(StatisticValueType type, QObject *parent)
    : QObject(parent)
    , type(type)
{
    setStatValue(0);
}

void WireguardStatisticLine::setStatValue(const QVariant &newValue)
{
    value = newValue;
    if (type == StatisticValueType::ByteCount) {
        const QStringList parts = formattedByteCount(value);
        units = parts.size() > 1 ? parts.at(1) : QString();
    }
    emit statValueChanged();
}

void WireguardStatisticLine::setStatHeader(const QString &newHeader)
{
    header = newHeader;
    emit statHeaderChanged();
}

QVariant WireguardStatisticLine::getDisplayStatValue() const
{
    switch (type) {
    case StatisticValueType::ByteCount:
        return formattedByteCount(value).constFirst();
    case StatisticValueType::Duration:
        // The clock face wraps each day anyway; reducing first keeps huge values inside an int.
        return displayLocale().toString(QTime(0, 0, 0, 0).addSecs(static_cast<int>(value.toLongLong() % 86400)),
                                        QLocale::LongFormat);
    case StatisticValueType::Timestamp:
        return displayLocale().toString(QDateTime::fromSecsSinceEpoch(value.toLongLong()), QLocale::NarrowFormat);
    }
    return value;
}

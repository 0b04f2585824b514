#include "WireguardStatisticLine.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

namespace {

const QLocale &displayLocale()
{
    static const QLocale locale = QLocale::system();
    return locale;
}

constexpr qint64 SecondsPerMinute = 60;
constexpr qint64 SecondsPerHour = 3600;
const QString PercentSign = QStringLiteral("%");
// Shown for a time that has not happened yet.
const QString NoTime = QStringLiteral("\u2014");

qint64 byteCountOf(const QVariant &value)
{
    const auto type = value.metaType().id();
    if (type == QMetaType::Float || type == QMetaType::Double)
        return static_cast<qint64>(value.toDouble());
    return value.toLongLong();
}

QString durationText(qint64 seconds)
{
    seconds = qMax<qint64>(0, seconds);
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / SecondsPerHour)
        .arg(seconds % SecondsPerHour / SecondsPerMinute, 2, 10, QLatin1Char('0'))
        .arg(seconds % SecondsPerMinute, 2, 10, QLatin1Char('0'));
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
    } else if (type == StatisticValueType::Fraction) {
        units = PercentSign;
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
        return durationText(value.toLongLong());
    case StatisticValueType::Timestamp:
        if (value.toLongLong() <= 0)
            return NoTime;
        return displayLocale().toString(QDateTime::fromSecsSinceEpoch(value.toLongLong()), QLocale::NarrowFormat);
    case StatisticValueType::Fraction:
        return displayLocale().toString(value.toDouble() * 100.0, 'f', 1);
    }
    return value;
}

#include "WireguardStatisticLine.h"

#include <QCoreApplication>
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

// Byte counts use binary units; their names come from the client's catalogue, so that a Russian
// window does not read "байты" in one row and "KiB" in the next (the locale names only bytes).
const char *const ByteUnits[] = {QT_TRANSLATE_NOOP("WireguardStatisticModel", "bytes"),
                                 QT_TRANSLATE_NOOP("WireguardStatisticModel", "KiB"),
                                 QT_TRANSLATE_NOOP("WireguardStatisticModel", "MiB"),
                                 QT_TRANSLATE_NOOP("WireguardStatisticModel", "GiB"),
                                 QT_TRANSLATE_NOOP("WireguardStatisticModel", "TiB"),
                                 QT_TRANSLATE_NOOP("WireguardStatisticModel", "PiB"),
                                 QT_TRANSLATE_NOOP("WireguardStatisticModel", "EiB")};

QStringList formattedByteCount(const QVariant &value)
{
    const qint64 bytes = byteCountOf(value);
    // The locale's number (its digits and separator) with the unit it chose: every 10 bits one up.
    const QString number =
        displayLocale().formattedDataSize(bytes, 2, QLocale::DataSizeIecFormat).section(QLatin1Char(' '), 0, 0);
    const quint64 magnitude = bytes < 0 ? quint64(-(bytes + 1)) + 1 : quint64(bytes);
    const int power = magnitude == 0 ? 0 : (63 - qCountLeadingZeroBits(magnitude)) / 10;
    // A count of bytes takes the plural form its number asks for ("92 байта", "228 байт").
    const int count = power == 0 ? int(magnitude) : -1;
    return {number, QCoreApplication::translate("WireguardStatisticModel", ByteUnits[power], nullptr, count)};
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

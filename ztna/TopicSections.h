#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSharedPointer>
#include <QString>

namespace Ztna {

// A product section: one object per product, in the collector's order.
template <typename Info, typename ToObject>
QJsonValue productSection(const QList<QSharedPointer<Info>>& products, ToObject toObject)
{
    QJsonArray section;
    for (const QSharedPointer<Info>& product : products)
        section.append(toObject(*product));
    return section;
}

// A list section: the names when its test is wanted, else an empty array.
inline QJsonValue namesSection(bool wanted, const QList<QString>& names)
{
    return QJsonArray::fromStringList(wanted ? names : QList<QString>());
}

} // namespace Ztna

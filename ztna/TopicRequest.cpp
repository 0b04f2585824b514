/*
 * Turns a request's JSON into the flag bits and item lists that the topic handlers keep.
 */
#include "TopicRequest.h"

#include <QJsonArray>

namespace Ztna {

namespace {
const QString testListKey = QStringLiteral("test_list");
}

int wantedTests(const QJsonObject& request, const TestTable& table)
{
    if (!request.contains(testListKey))
        return 0;
    const QJsonArray tests = request.value(testListKey).toArray();
    int flags = 0;
    for (const TestRow& row : table) {
        // With the table os_type = 1, os_version = 2, domain = 4, the list ["domain", "os_type"]
        // gives 5; repeated names change nothing.
        if (tests.contains(QJsonValue(row.name)))
            flags |= row.bit;
    }
    return flags;
}

int wantedTestWithItems(const QJsonObject& request, const TestTable& table, const QString& listKey,
    const std::function<bool(const QList<QVariant>&)>& takeList)
{
    if (!request.contains(testListKey) || !request.contains(listKey))
        return 0;
    const int flags = wantedTests(request, table);
    // takeList stores the items in the handler, so it is called only once the test is known to be
    // wanted. A value that is not an array reaches it as an empty list.
    if (flags == 0 || !takeList(request.value(listKey).toArray().toVariantList()))
        return 0;
    return flags;
}

QList<QString> nonEmptyTexts(const QList<QVariant>& list)
{
    QList<QString> texts;
    for (const QVariant& item : list) {
        // A number such as 42 is kept as "42"; null converts to an empty text and is dropped.
        QString text = item.toString();
        if (!text.isEmpty())
            texts.append(std::move(text));
    }
    return texts;
}

} // namespace Ztna

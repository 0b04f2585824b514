#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>
#include <functional>

namespace Ztna {

// One test a topic answers: its bit in the handler's flags and its name in "test_list".
struct TestRow {
    int bit;
    QString name;
};
using TestTable = QList<TestRow>;

// The bits of the table's tests that the request's "test_list" array names (exactly, as JSON
// strings); 0 when the request has no "test_list" or it is not an array.
int wantedTests(const QJsonObject& request, const TestTable& table);

// For a topic with one test that needs a list of items under listKey: the test's bit when the
// request names the test and has the key, and takeList, given the list's elements, reports that
// it kept at least one item; otherwise 0.
int wantedTestWithItems(const QJsonObject& request, const TestTable& table, const QString& listKey,
    const std::function<bool(const QList<QVariant>&)>& takeList);

// The texts of the elements that are not empty, in order and with duplicates.
QList<QString> nonEmptyTexts(const QList<QVariant>& list);

} // namespace Ztna

#pragma once

#include "ResultRelay.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <memory>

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

// Runs work() on the global thread pool and hands its section to the relay, tagged with uuid.
// The work must own copies of everything it reads.
template <typename Work>
void startTopicTask(const std::shared_ptr<ResultRelay>& relay, const QUuid& uuid, Work&& work)
{
    (void)QtConcurrent::run(QThreadPool::globalInstance(),
        [relay, uuid, work = std::forward<Work>(work)]() mutable { relay->deliver(uuid, work()); });
}

} // namespace Ztna

/*
 * Answers which of the requested processes run. updateFlags stores the non-empty "proc_list"
 * names, and collect copies them into a pool task that looks each one up in turn.
 */
#include "ProcessHandler.h"

#include "OsSpecific.h"
#include "TopicRequest.h"
#include "TopicSections.h"

#include <QLoggingCategory>
#include <stdexcept>

Q_LOGGING_CATEGORY(ZtnaProcessHandler, "Ztna_ProcessHandler", QtDebugMsg)

namespace Ztna {

namespace {
constexpr int processesTest = 1;
const TestTable processTests = {{processesTest, QStringLiteral("processes")}};
const QString procListKey = QStringLiteral("proc_list");

bool processRuns(const QString& name)
{
    // The exception must stop here: leaving the task, it would skip the relay's delivery, so the
    // report would lack its section and the topic's later runs would wait for good.
    try {
        return os_specific::isProcessExist(name.toUtf8().toStdString());
    } catch (const std::runtime_error& error) {
        qCWarning(ZtnaProcessHandler) << error.what();
        return false;
    }
}
} // namespace

QList<QString> collectProcessList(const QList<QString>& requested)
{
    QList<QString> running;
    for (const QString& name : requested) {
        if (processRuns(name))
            running.append(name);
    }
    return running;
}

ProcessHandler::ProcessHandler(QObject* parent)
    : TopicHandler(parent)
{
}

void ProcessHandler::updateFlags(const QJsonObject& request)
{
    // The member function stores the names, then the list passed by reference is tested for being
    // empty.
    readWantedTestWithItems(request, processTests, procListKey, &ProcessHandler::updateRequestProcessList, requestProcessList);
}

void ProcessHandler::collect(const QUuid& uuid)
{
    collectOnPool(uuid, [flags = flags, requested = requestProcessList] {
        return namesSection(flags & processesTest, collectProcessList(requested));
    });
}

void ProcessHandler::resetFlags()
{
    // The base clears only the flags; the names belong to this class and must go with them.
    TopicHandler::resetFlags();
    requestProcessList.clear();
}

void ProcessHandler::updateRequestProcessList(const QList<QVariant>& list)
{
    requestProcessList = nonEmptyTexts(list);
}

} // namespace Ztna

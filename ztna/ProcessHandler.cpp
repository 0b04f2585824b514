#include "ProcessHandler.h"

#include "OsSpecific.h"
#include "TopicRequest.h"

#include <QJsonArray>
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
    : QObject(parent)
    , relay(std::make_shared<ResultRelay>([this](const QUuid& uuid, const QJsonValue& value) { emit collected(uuid, value); }))
{
}

ProcessHandler::~ProcessHandler()
{
    relay->detach();
}

void ProcessHandler::updateFlags(const QJsonObject& request)
{
    resetFlags();
    flags = wantedTestWithItems(request, processTests, procListKey, [this](const QList<QVariant>& list) {
        updateRequestProcessList(list);
        return !requestProcessList.isEmpty();
    });
}

int ProcessHandler::flagsValue() const
{
    return flags;
}

void ProcessHandler::collect(const QUuid& uuid)
{
    if (flags == 0) {
        emit collected(uuid, QJsonValue(QJsonValue::Null));
        return;
    }
    startTopicTask(relay, uuid, [flags = flags, requested = requestProcessList] {
        return QJsonValue(QJsonArray::fromStringList(flags & processesTest ? collectProcessList(requested) : QList<QString>()));
    });
}

void ProcessHandler::resetFlags()
{
    flags = 0;
    requestProcessList.clear();
}

void ProcessHandler::updateRequestProcessList(const QList<QVariant>& list)
{
    requestProcessList = nonEmptyTexts(list);
}

} // namespace Ztna

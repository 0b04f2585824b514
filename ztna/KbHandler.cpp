#include "KbHandler.h"

#include "TopicRequest.h"

#include <QJsonArray>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(ZtnaKbHandler, "Ztna_KbHandler", QtDebugMsg)

namespace Ztna {

namespace {
constexpr int kbListTest = 1;
const TestTable kbTests = {{kbListTest, QStringLiteral("kb_list")}};
const QString kbListKey = QStringLiteral("kb_list");
} // namespace

QList<QString> collectKbList(const QList<QString>& requested, const QList<QString>& installed)
{
    QList<QString> found;
    for (const QString& kb : requested) {
        if (installed.contains(kb))
            found.append(kb);
    }
    return found;
}

KbHandler::KbHandler(KbInfoCollector* collector, QObject* parent)
    : QObject(parent)
    , collector(collector ? collector : new KbInfoCollector)
    , relay(std::make_shared<ResultRelay>([this](const QUuid& uuid, const QJsonValue& value) { emit collected(uuid, value); }))
{
}

KbHandler::~KbHandler()
{
    relay->detach();
}

void KbHandler::updateFlags(const QJsonObject& request)
{
    resetFlags();
    flags = wantedTestWithItems(request, kbTests, kbListKey, [this](const QList<QVariant>& list) {
        updateRequestedKbList(list);
        return !requestedKbList.isEmpty();
    });
}

int KbHandler::flagsValue() const
{
    return flags;
}

void KbHandler::collect(const QUuid& uuid)
{
    if (flags == 0) {
        emit collected(uuid, QJsonValue(QJsonValue::Null));
        return;
    }
    startTopicTask(relay, uuid, [flags = flags, requested = requestedKbList, collector = collector] {
        KBInfo info;
        collector->collectKbInfo(info);
        const QList<QString> found = collectKbList(requested, info.installedKbs);
        return QJsonValue(QJsonArray::fromStringList(flags & kbListTest ? found : QList<QString>()));
    });
}

void KbHandler::resetFlags()
{
    flags = 0;
    requestedKbList.clear();
}

void KbHandler::updateRequestedKbList(const QList<QVariant>& list)
{
    requestedKbList = nonEmptyTexts(list);
}

} // namespace Ztna

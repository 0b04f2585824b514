/*
 * Answers which of the requested updates are installed. updateFlags keeps the non-empty "kb_list"
 * texts and the test's bit; collect hands copies of both to a pool task, which asks the collector
 * for the installed updates and intersects the two lists.
 */
#include "KbHandler.h"

#include "TopicRequest.h"
#include "TopicSections.h"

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
        // Order and repeats come from the request: A, B, A against installed B, A gives A, B, A.
        if (installed.contains(kb))
            found.append(kb);
    }
    return found;
}

KbHandler::KbHandler(KbInfoCollector* collector, QObject* parent)
    : TopicHandler(parent)
    , collector(ownedCollector<KbInfoCollector>(collector))
{
}

void KbHandler::updateFlags(const QJsonObject& request)
{
    // requestedKbList goes by reference and is checked only after updateRequestedKbList has filled
    // it.
    readWantedTestWithItems(request, kbTests, kbListKey, &KbHandler::updateRequestedKbList, requestedKbList);
}

void KbHandler::collect(const QUuid& uuid)
{
    collectOnPool(uuid, [flags = flags, requested = requestedKbList, collector = collector] {
        KBInfo info;
        collector->collectKbInfo(info);
        return namesSection(flags & kbListTest, collectKbList(requested, info.installedKbs));
    });
}

void KbHandler::resetFlags()
{
    // Runs before each new request is read. Without the clear, a request lacking "kb_list" would
    // leave the old names behind.
    TopicHandler::resetFlags();
    requestedKbList.clear();
}

void KbHandler::updateRequestedKbList(const QList<QVariant>& list)
{
    requestedKbList = nonEmptyTexts(list);
}

} // namespace Ztna

/*
 * Coordinates one posture report at a time. updateFlags reads a request into a mask of wanted
 * sections and an optional period, so it must come before collect, which starts a reply from the
 * template and asks the wanted handlers. Their answers meet in insertToReply, which marks each in
 * receivedFlags and emits the reply once that mask equals flags. With a period, the first complete
 * reply starts the timer, and from then on each tick sends the finished reply and begins the next
 * collection.
 */
#include "ZtnaHandler.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QJsonDocument>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(ZtnaHandlerLog, "ZtnaHandler", QtDebugMsg)

namespace Ztna {

namespace {
const char replyTemplateText[] = R"({
    "type": "ztna",
    "node_name": "",
    "operation_system": {"type": "", "version": "", "domain": ""},
    "kb_list": [],
    "antivirus": [],
    "firewall": [],
    "proc_list": [],
    "service_list": [],
    "reg_key_list": []
})";

// Parsed once per process and never changed, so every coordinator may share it.
const QJsonDocument& replyTemplate()
{
    static const QJsonDocument document = QJsonDocument::fromJson(replyTemplateText);
    return document;
}

const QString periodKey = QStringLiteral("period");
constexpr double millisecondsPerMinute = 60000.0;
// The first period in milliseconds that no longer fits a signed 32-bit timer interval.
constexpr double periodMsLimit = 2147483648.0;
// The shortest period kept: a shorter one would have the collections fill the thread pool.
constexpr int minimumPeriodMs = 1000;

QString reportKey(RequestFlagsEnum flag)
{
    switch (flag) {
    case OperationSystem:
        return QStringLiteral("operation_system");
    case KbList:
        return QStringLiteral("kb_list");
    case RegKeyList:
        return QStringLiteral("reg_key_list");
    case Antivirus:
        return QStringLiteral("antivirus");
    case Firewall:
        return QStringLiteral("firewall");
    case ProcList:
        return QStringLiteral("proc_list");
    case ServiceList:
        return QStringLiteral("service_list");
    case NodeName:
        return QStringLiteral("node_name");
    }
    // Reached only by a value outside the enum; insertToReply ignores a result with an empty key.
    return QString();
}

QByteArray replyDigest(const QJsonObject& reply)
{
    // QJsonObject keeps its keys sorted, so equal replies give equal digests in whatever order
    // their sections arrived. The digest serves only to notice a change.
    return QCryptographicHash::hash(QJsonDocument(reply).toJson(QJsonDocument::Indented), QCryptographicHash::Md5).toHex();
}
} // namespace

ZtnaHandler::ZtnaHandler(QObject* parent)
    : QObject(parent)
{
    connect(&periodTimer, &QTimer::timeout, this, &ZtnaHandler::onPeriodTimeout);
    // Handlers deliver from pool threads; with this object as context the calls are queued here.
    const auto forward = [this](RequestFlagsEnum flag) {
        return [this, flag](const QUuid& uuid, const QJsonValue& jVal) { insertToReply(uuid, flag, jVal); };
    };
    connect(&osHandler, &OsHandler::collected, this, forward(OperationSystem));
    connect(&processHandler, &ProcessHandler::collected, this, forward(ProcList));
    connect(&kbHandler, &KbHandler::collected, this, forward(KbList));
    connect(&servicesHandler, &ServicesHandler::collected, this, forward(ServiceList));
    connect(&antivirusHandler, &AntivirusHandler::collected, this, forward(Antivirus));
    connect(&firewallHandler, &FirewallHandler::collected, this, forward(Firewall));
    connect(&registryHandler, &RegistryHandler::collected, this, forward(RegKeyList));
}

std::array<ZtnaHandler::TopicHandler, 7> ZtnaHandler::topicHandlers()
{
    // NodeName has no handler, so updateAllRequestFlags and collect deal with it separately.
    return {{
        {&osHandler, OperationSystem},
        {&processHandler, ProcList},
        {&kbHandler, KbList},
        {&servicesHandler, ServiceList},
        {&antivirusHandler, Antivirus},
        {&firewallHandler, Firewall},
        {&registryHandler, RegKeyList},
    }};
}

void ZtnaHandler::updateFlags(const QJsonObject& request)
{
    // Done before validation, so an invalid request also ends the running period. Clearing the
    // digest lets the new request's first report go out even if it equals the last one sent.
    periodTimer.stop();
    periodMs = -1;
    lastReplyHash.clear();

    resetFlags();
    for (const auto& [handler, bit] : topicHandlers())
        handler->resetFlags();

    if (!isValidRequest(request))
        return;
    readPeriod(request);
    updateAllRequestFlags(request);
}

void ZtnaHandler::readPeriod(const QJsonObject& request)
{
    if (!request.contains(periodKey))
        return;
    // A value that is not a number becomes -1 and is refused below along with zero and negatives,
    // leaving periodMs at -1: a single report.
    const double minutes = request.value(periodKey).toDouble(-1.0);
    if (!(minutes > 0))
        return;
    const double milliseconds = minutes * millisecondsPerMinute;
    // 0.5 minutes gives 30000 ms. 40000 minutes gives 2400000000 ms, which is over the limit, so
    // no period is set. 0.01 minutes gives 600 ms, raised below to 1000.
    if (milliseconds < periodMsLimit)
        periodMs = int(milliseconds);
    if (periodMs > 0 && periodMs < minimumPeriodMs)
        periodMs = minimumPeriodMs;
}

int ZtnaHandler::period() const
{
    return periodMs;
}

int ZtnaHandler::flagsValue() const
{
    return flags;
}

void ZtnaHandler::resetFlags()
{
    flags = 0;
    receivedFlags = 0;
}

bool ZtnaHandler::isValidRequest(const QJsonObject& request) const
{
    const QJsonValue type = request.value(QStringLiteral("type"));
    return !request.isEmpty() && type.isString() && type.toString() == QLatin1String("ztna");
}

void ZtnaHandler::updateAllRequestFlags(const QJsonObject& request)
{
    for (const auto& [handler, bit] : topicHandlers()) {
        handler->updateFlags(request);
        if (handler->flagsValue() > 0)
            flags |= bit;
    }
    // Set for every valid request. After an invalid one flags stays 0, which receivedFlags cannot
    // match once collect has added the node name, so no report goes out.
    flags |= NodeName;
}

void ZtnaHandler::collect(const QUuid& uuid)
{
    // Sections nobody asked for keep the template's empty values. The reply, identifier and mask
    // must be renewed before any handler is asked, since insertToReply works on all three.
    reply = replyTemplate().object();
    currentUuid = uuid;
    receivedFlags = 0;

    for (const auto& [handler, bit] : topicHandlers()) {
        if (flags & bit)
            handler->collect(currentUuid);
    }
    // If no handler is wanted, flags is just 128 and this call completes the report before collect
    // returns.
    insertToReply(currentUuid, NodeName, QJsonValue(QHostInfo::localHostName()));
}

void ZtnaHandler::insertToReply(const QUuid& uuid, Ztna::RequestFlagsEnum flag, const QJsonValue& jVal)
{
    if (uuid != currentUuid)
        return;
    const QString key = reportKey(flag);
    if (key.isEmpty())
        return;
    reply.insert(key, jVal);
    // With only the system section wanted, flags is 1 | 128 = 129: the node name brings the mask
    // to 128, and the handler's answer completes it.
    receivedFlags |= flag;

    // While a period runs, a completed collection waits for the next tick.
    if (periodMs > 0 && periodTimer.isActive())
        return;
    if (receivedFlags != flags)
        return;

    const QByteArray digest = replyDigest(reply);
    // Collecting again for the same request sends nothing if the reply is unchanged.
    if (digest != lastReplyHash) {
        emit collected(QJsonValue(reply));
        lastReplyHash = digest;
    }
    // The timer repeats, and the check above returns while it is active, so this starts it only
    // from rest.
    if (periodMs > 0)
        periodTimer.start(periodMs);
}

void ZtnaHandler::onPeriodTimeout()
{
    // Must precede collect, which wipes the reply and the mask. If a section is still missing,
    // this tick sends nothing, and the new identifier makes the late answers be ignored.
    if (receivedFlags == flags)
        emit collected(QJsonValue(reply));
    collect(QUuid::createUuid());
}

} // namespace Ztna

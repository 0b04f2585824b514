#include "SecretServiceLock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>

namespace secret_service {

namespace {

const QString BusName = QStringLiteral("org.freedesktop.secrets");
const QString ServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString ServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString CollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString NoObject = QStringLiteral("/");

enum class Answer { Yes, No, NoService, Failed };

Answer failure(const QDBusMessage& reply)
{
    const QString name = reply.errorName();
    if (name == QDBusError::errorString(QDBusError::ServiceUnknown)
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return Answer::NoService;
    return Answer::Failed;
}

QList<QDBusObjectPath> pathList(const QVariant& value)
{
    QList<QDBusObjectPath> paths;
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> paths;
    return paths;
}

// SearchItems answers matching items split into unlocked and locked ones.
Answer lockedItemExists(const QDBusConnection& bus, const QString& service, const QString& key, int timeoutMs)
{
    static const QMetaType attributesType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributesType);
    QMap<QString, QString> attributes{{QLatin1String(ServiceAttribute), service}, {QLatin1String(KeyAttribute), key}};
    QDBusMessage call = QDBusMessage::createMethodCall(BusName, ServicePath, ServiceInterface, QStringLiteral("SearchItems"));
    call << QVariant::fromValue(attributes);
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return failure(reply);
    if (reply.arguments().size() < 2)
        return Answer::Failed;
    return pathList(reply.arguments().at(1)).isEmpty() ? Answer::No : Answer::Yes;
}

// A new item goes to the default collection; while that is locked nothing can be told about it.
Answer defaultCollectionLocked(const QDBusConnection& bus, int timeoutMs)
{
    QDBusMessage alias = QDBusMessage::createMethodCall(BusName, ServicePath, ServiceInterface, QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage aliasReply = bus.call(alias, QDBus::Block, timeoutMs);
    if (aliasReply.type() != QDBusMessage::ReplyMessage)
        return failure(aliasReply);
    const QString path = aliasReply.arguments().value(0).value<QDBusObjectPath>().path();
    if (path.isEmpty() || path == NoObject)
        return Answer::No;
    QDBusMessage get = QDBusMessage::createMethodCall(BusName, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << CollectionInterface << QStringLiteral("Locked");
    const QDBusMessage getReply = bus.call(get, QDBus::Block, timeoutMs);
    if (getReply.type() != QDBusMessage::ReplyMessage)
        return failure(getReply);
    return getReply.arguments().value(0).value<QDBusVariant>().variant().toBool() ? Answer::Yes : Answer::No;
}

} // namespace

bool isLocked(const QString& service, const QString& key, int timeoutMs)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const Answer item = lockedItemExists(bus, service, key, timeoutMs);
    if (item == Answer::NoService)
        return false;
    if (item != Answer::No)
        return true;
    return defaultCollectionLocked(bus, timeoutMs) != Answer::No;
}

} // namespace secret_service

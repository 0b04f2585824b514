#include "SecretServiceLock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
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
using AnswerDone = std::function<void(Answer answer)>;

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

// Sends `call` and hands its reply (or error) to `replied` from the event loop.
void callAsync(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, QObject* context,
               std::function<void(const QDBusMessage& reply)> replied)
{
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [replied = std::move(replied)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         replied(finished->reply());
                     });
}

// SearchItems answers matching items split into unlocked and locked ones.
void lockedItemExists(const QDBusConnection& bus, const QString& service, const QString& key, int timeoutMs,
                      QObject* context, AnswerDone done)
{
    static const QMetaType attributesType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributesType);
    QMap<QString, QString> attributes{{QLatin1String(ServiceAttribute), service}, {QLatin1String(KeyAttribute), key}};
    QDBusMessage call = QDBusMessage::createMethodCall(BusName, ServicePath, ServiceInterface, QStringLiteral("SearchItems"));
    call << QVariant::fromValue(attributes);
    callAsync(bus, call, timeoutMs, context, [done = std::move(done)](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage)
            done(failure(reply));
        else if (reply.arguments().size() < 2)
            done(Answer::Failed);
        else
            done(pathList(reply.arguments().at(1)).isEmpty() ? Answer::No : Answer::Yes);
    });
}

// A new item goes to the default collection; while that is locked nothing can be told about it.
void defaultCollectionLocked(const QDBusConnection& bus, int timeoutMs, QObject* context, AnswerDone done)
{
    QDBusMessage alias = QDBusMessage::createMethodCall(BusName, ServicePath, ServiceInterface, QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    callAsync(bus, alias, timeoutMs, context, [bus, timeoutMs, context, done](const QDBusMessage& aliasReply) {
        if (aliasReply.type() != QDBusMessage::ReplyMessage) {
            done(failure(aliasReply));
            return;
        }
        const QString path = aliasReply.arguments().value(0).value<QDBusObjectPath>().path();
        if (path.isEmpty() || path == NoObject) {
            done(Answer::No);
            return;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(BusName, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << CollectionInterface << QStringLiteral("Locked");
        callAsync(bus, get, timeoutMs, context, [done](const QDBusMessage& getReply) {
            if (getReply.type() != QDBusMessage::ReplyMessage)
                done(failure(getReply));
            else
                done(getReply.arguments().value(0).value<QDBusVariant>().variant().toBool() ? Answer::Yes : Answer::No);
        });
    });
}

} // namespace

void checkLocked(const QString& service, const QString& key, int timeoutMs, QObject* context,
                 std::function<void(bool locked)> done)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        done(false);
        return;
    }
    lockedItemExists(bus, service, key, timeoutMs, context, [bus, timeoutMs, context, done](Answer item) {
        if (item == Answer::NoService)
            done(false);
        else if (item != Answer::No)
            done(true);
        else
            defaultCollectionLocked(bus, timeoutMs, context, [done](Answer collection) { done(collection != Answer::No); });
    });
}

} // namespace secret_service

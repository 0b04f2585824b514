/*
 * Asks the Secret Service over the session bus whether a stored key can be reached, and unlocks
 * what is in the way. Each question is a chain of asynchronous calls: the matching items are
 * searched first, then the default collection if there are none, and the outcome goes to a
 * callback. Unlocking adds an Unlock request and, if the service wants one, a prompt that is
 * waited for through its signals. Pending calls and waiting objects are children of the caller's
 * context, so deleting it drops the callbacks still outstanding.
 */
#include "SecretServiceLock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QObject>
#include <memory>

namespace secret_service {

namespace {

const QString BusName = QStringLiteral("org.freedesktop.secrets");
const QString ServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString ServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString CollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString PromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
// The path the service answers with where there is no object: no default collection, or no prompt
// needed.
const QString NoObject = QStringLiteral("/");

// Yes and No answer whether the store is locked; the rest tell how asking failed. They are kept
// apart because checkLocked counts NoService as not locked, and ensureUnlocked reports NoReply as
// NoAnswer.
enum class Answer { Yes, No, NoService, NoReply, Failed };
using Paths = QList<QDBusObjectPath>;
// Whether the store is locked and, when it is, what to unlock.
using LockDone = std::function<void(Answer locked, const Paths& toUnlock)>;

// Sorts an error reply by its D-Bus error name; a name not listed here becomes Failed.
Answer failure(const QDBusMessage& reply)
{
    const QString name = reply.errorName();
    if (name == QDBusError::errorString(QDBusError::ServiceUnknown)
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return Answer::NoService;
    if (name == QDBusError::errorString(QDBusError::NoReply) || name == QDBusError::errorString(QDBusError::Timeout)
        || name == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        return Answer::NoReply;
    return Answer::Failed;
}

// QtDBus delivers an array of object paths as a QDBusArgument still to be read. A value of another
// kind gives an empty list, which lockState takes as no items.
Paths pathList(const QVariant& value)
{
    Paths paths;
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> paths;
    return paths;
}

// Sends `call` and hands its reply (or error) to `replied` from the event loop.
void callAsync(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, QObject* context,
               std::function<void(const QDBusMessage& reply)> replied)
{
    // With the context as parent, the watcher goes when the context does, and `replied` then never
    // runs.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [replied = std::move(replied)](QDBusPendingCallWatcher* finished) {
                         // The watcher is still emitting its signal here, so it can only be
                         // deleted later.
                         finished->deleteLater();
                         replied(finished->reply());
                     });
}

// A new item goes to the default collection; while that is locked nothing can be told about it.
void defaultCollectionLocked(const QDBusConnection& bus, int timeoutMs, QObject* context, LockDone done)
{
    QDBusMessage alias = QDBusMessage::createMethodCall(BusName, ServicePath, ServiceInterface, QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    callAsync(bus, alias, timeoutMs, context, [bus, timeoutMs, context, done](const QDBusMessage& aliasReply) {
        if (aliasReply.type() != QDBusMessage::ReplyMessage) {
            done(failure(aliasReply), {});
            return;
        }
        // value(0) of an empty argument list is an invalid QVariant, which ends up as an empty
        // path. Without a default collection there is nothing to unlock, so the answer is No.
        const QString path = aliasReply.arguments().value(0).value<QDBusObjectPath>().path();
        if (path.isEmpty() || path == NoObject) {
            done(Answer::No, {});
            return;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(BusName, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << CollectionInterface << QStringLiteral("Locked");
        callAsync(bus, get, timeoutMs, context, [done, path](const QDBusMessage& getReply) {
            // Properties.Get wraps the property in a D-Bus variant, so the boolean has to be
            // unwrapped from a QDBusVariant first.
            if (getReply.type() != QDBusMessage::ReplyMessage)
                done(failure(getReply), {});
            else if (getReply.arguments().value(0).value<QDBusVariant>().variant().toBool())
                done(Answer::Yes, {QDBusObjectPath(path)});
            else
                done(Answer::No, {});
        });
    });
}

// SearchItems answers matching items split into unlocked and locked ones; with no item at all,
// the default collection decides.
void lockState(const QDBusConnection& bus, const QString& service, const QString& key, int timeoutMs,
               QObject* context, LockDone done)
{
    // QtDBus can send the attribute map only once its type is registered; the static does this on
    // the first call alone.
    static const QMetaType attributesType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributesType);
    QMap<QString, QString> attributes{{QLatin1String(ServiceAttribute), service}, {QLatin1String(KeyAttribute), key}};
    QDBusMessage call = QDBusMessage::createMethodCall(BusName, ServicePath, ServiceInterface, QStringLiteral("SearchItems"));
    call << QVariant::fromValue(attributes);
    callAsync(bus, call, timeoutMs, context, [bus, timeoutMs, context, done](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            done(failure(reply), {});
        } else if (reply.arguments().size() < 2) {
            // Both lists are needed: index 0 holds the unlocked items, index 1 the locked ones.
            done(Answer::Failed, {});
        } else if (const Paths locked = pathList(reply.arguments().at(1)); !locked.isEmpty()) {
            // Locked items are looked at first, so one is enough for Yes even beside unlocked
            // matches. With 1 unlocked and 2 locked items, the answer is Yes with the 2 locked
            // paths.
            done(Answer::Yes, locked);
        } else if (!pathList(reply.arguments().at(0)).isEmpty()) {
            done(Answer::No, {});
        } else {
            defaultCollectionLocked(bus, timeoutMs, context, done);
        }
    });
}

// One unlock prompt of the service, from Prompt() to its Completed signal. It has no time limit
// of its own; it ends early when the store is found unlocked after a collection changed, and
// when the service leaves the bus.
class PromptWait : public QObject {
    Q_OBJECT
public:
    PromptWait(QDBusConnection bus, QString prompt, QString service, QString key, int timeoutMs, QObject* context,
               std::function<void(Unlock)> done)
        : QObject(context)
        , bus(std::move(bus))
        , prompt(std::move(prompt))
        , service(std::move(service))
        , key(std::move(key))
        , timeoutMs(timeoutMs)
        , done(std::move(done))
    {
    }

    // The signals are connected before Prompt is sent; a Completed signal arriving right after the
    // call would otherwise be missed and the wait would go on.
    void start()
    {
        // QtDBus connects D-Bus signals by slot name only.
        bus.connect(BusName, prompt, PromptInterface, QStringLiteral("Completed"), this,
                    SLOT(onCompleted(bool, QDBusVariant)));
        bus.connect(BusName, ServicePath, ServiceInterface, QStringLiteral("CollectionChanged"), this,
                    SLOT(onCollectionChanged(QDBusObjectPath)));
        // Once the service has left the bus, no Completed signal can come from this prompt.
        auto* gone = new QDBusServiceWatcher(BusName, bus, QDBusServiceWatcher::WatchForUnregistration, this);
        connect(gone, &QDBusServiceWatcher::serviceUnregistered, this, [this] { finish(Unlock::NoAnswer); });

        QDBusMessage call = QDBusMessage::createMethodCall(BusName, prompt, PromptInterface, QStringLiteral("Prompt"));
        // No window of ours to place the prompt over.
        call << QString();
        // A normal reply only means that the prompt was accepted, so the wait goes on. The time
        // limit covers this reply, not the user's typing.
        callAsync(bus, call, timeoutMs, this, [this](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage)
                finish(failure(reply) == Answer::NoReply ? Unlock::NoAnswer : Unlock::StillLocked);
        });
    }

private slots:
    void onCompleted(bool dismissed, const QDBusVariant&)
    {
        if (!dismissed) {
            finish(Unlock::Ready);
            return;
        }
        // Another program may have unlocked the store while the prompt was up.
        lockState(bus, service, key, timeoutMs, this, [this](Answer locked, const Paths&) {
            // A lock check that fails counts as still locked here, since the prompt is already
            // over.
            finish(locked == Answer::No ? Unlock::Ready : Unlock::StillLocked);
        });
    }

    void onCollectionChanged(const QDBusObjectPath&)
    {
        // The signal may concern another collection, so the store is asked again. A locked or
        // failed answer changes nothing, because the prompt can still complete.
        lockState(bus, service, key, timeoutMs, this, [this](Answer locked, const Paths&) {
            if (locked != Answer::No)
                return;
            // Unlocked elsewhere. The prompt is left to the user: gnome-keyring 42 drops off the
            // bus when an unlock prompt is dismissed after its collection was unlocked.
            finish(Unlock::Ready);
        });
    }

private:
    // The single way out for the prompt's signals, the loss of the service and a failed request.
    // Several of them can arrive for one prompt; the first is reported and the later ones find
    // `done` empty.
    void finish(Unlock result)
    {
        if (!done)
            return;
        // The callback is moved to a local because it may destroy the context, and this object
        // with it; no member is touched after it runs. A moved-from std::function has no specified
        // content, hence the explicit reset.
        const auto report = std::move(done);
        done = nullptr;
        deleteLater();
        report(result);
    }

    QDBusConnection bus;
    QString prompt;
    QString service;
    QString key;
    int timeoutMs;
    // Empty once the result has been reported.
    std::function<void(Unlock)> done;
};

// Checks the store again after each change of a collection and each arrival of the service.
class UnlockWatch : public QObject {
    Q_OBJECT
public:
    UnlockWatch(QDBusConnection bus, QString service, QString key, int timeoutMs, QObject* context,
                std::function<void()> unlocked)
        : QObject(context)
        , bus(std::move(bus))
        , service(std::move(service))
        , key(std::move(key))
        , timeoutMs(timeoutMs)
        , unlocked(std::move(unlocked))
    {
        // The parameter `bus` was moved from in the initializer list, so the member has to be
        // named through `this`.
        this->bus.connect(BusName, ServicePath, ServiceInterface, QStringLiteral("CollectionChanged"), this,
                          SLOT(onCollectionChanged(QDBusObjectPath)));
        auto* arrival = new QDBusServiceWatcher(BusName, this->bus, QDBusServiceWatcher::WatchForRegistration, this);
        connect(arrival, &QDBusServiceWatcher::serviceRegistered, this, &UnlockWatch::check);
    }

private slots:
    void onCollectionChanged(const QDBusObjectPath&) { check(); }

private:
    // Only a plain No counts as unlocked; a failed or timed-out question is dropped until the next
    // signal asks again. Nothing is checked at construction, so a store that is already unlocked
    // goes unreported until then.
    void check()
    {
        lockState(bus, service, key, timeoutMs, this, [this](Answer locked, const Paths&) {
            if (locked == Answer::No)
                unlocked();
        });
    }

    QDBusConnection bus;
    QString service;
    QString key;
    int timeoutMs;
    // Kept after a call, unlike the callback of PromptWait, so it can run many times during one
    // watch.
    std::function<void()> unlocked;
};

} // namespace

void checkLocked(const QString& service, const QString& key, int timeoutMs, QObject* context,
                 std::function<void(bool locked)> done)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        done(false);
        return;
    }
    lockState(bus, service, key, timeoutMs, context, [done](Answer locked, const Paths&) {
        // Yes, NoReply and Failed all come out as locked; just No and NoService give false.
        done(locked != Answer::No && locked != Answer::NoService);
    });
}

void ensureUnlocked(const QString& service, const QString& key, int timeoutMs, QObject* context,
                    std::function<void()> prompting, std::function<void(Unlock result)> done)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Runs before this function returns, so a caller must be ready for `done` at once.
        done(Unlock::Ready);
        return;
    }
    lockState(bus, service, key, timeoutMs, context,
              [bus, service, key, timeoutMs, context, prompting, done](Answer locked, const Paths& toUnlock) {
                  if (locked == Answer::NoReply) {
                      done(Unlock::NoAnswer);
                      return;
                  }
                  // An error answer is left to the store's own request, which reports it.
                  if (locked != Answer::Yes) {
                      done(Unlock::Ready);
                      return;
                  }
                  // The paths are either the locked items found or the default collection,
                  // whichever lockState blamed.
                  QDBusMessage call =
                      QDBusMessage::createMethodCall(BusName, ServicePath, ServiceInterface, QStringLiteral("Unlock"));
                  call << QVariant::fromValue(toUnlock);
                  callAsync(bus, call, timeoutMs, context,
                            [bus, service, key, timeoutMs, context, prompting, done](const QDBusMessage& reply) {
                                if (reply.type() != QDBusMessage::ReplyMessage) {
                                    done(failure(reply) == Answer::NoReply ? Unlock::NoAnswer : Unlock::StillLocked);
                                    return;
                                }
                                // The reply holds the objects unlocked at once and then the path
                                // of a prompt. Without a prompt path there is nothing to wait for,
                                // and the store counts as ready.
                                const QString prompt = reply.arguments().value(1).value<QDBusObjectPath>().path();
                                if (prompt.isEmpty() || prompt == NoObject) {
                                    done(Unlock::Ready);
                                    return;
                                }
                                (new PromptWait(bus, prompt, service, key, timeoutMs, context, done))->start();
                                // start() only sends the request and returns, so this runs before
                                // the user has answered, and not at all when no prompt is needed.
                                if (prompting)
                                    prompting();
                            });
              });
}

QObject* watchUnlock(const QString& service, const QString& key, int timeoutMs, QObject* context,
                     std::function<void()> unlocked)
{
    // The caller may delete the watch to stop it early; otherwise it lives as long as the context.
    return new UnlockWatch(QDBusConnection::sessionBus(), service, key, timeoutMs, context, std::move(unlocked));
}

} // namespace secret_service

#include "SecretServiceLock.moc"

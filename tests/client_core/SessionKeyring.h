#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusArgument>
#include <QDebug>
#include <QString>

// The test session's keyring: its default collection, locked and unlocked again as a user
// would at the keyring's prompt. The password is the one the session's keyring was made with.
namespace keyring {
constexpr const char* Password = "lab-keyring";
inline const QString Bus = QStringLiteral("org.freedesktop.secrets");
inline const QString ServicePath = QStringLiteral("/org/freedesktop/secrets");
inline const QString Service = QStringLiteral("org.freedesktop.Secret.Service");

inline QString defaultCollection()
{
    QDBusMessage call = QDBusMessage::createMethodCall(Bus, ServicePath, Service, QStringLiteral("ReadAlias"));
    call << QStringLiteral("default");
    return QDBusConnection::sessionBus().call(call).arguments().value(0).value<QDBusObjectPath>().path();
}

inline bool isLocked()
{
    QDBusMessage call = QDBusMessage::createMethodCall(Bus, defaultCollection(),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    return QDBusConnection::sessionBus().call(call).arguments().value(0).value<QDBusVariant>().variant().toBool();
}

inline bool lock()
{
    QDBusMessage call = QDBusMessage::createMethodCall(Bus, ServicePath, Service, QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(defaultCollection())});
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage && isLocked();
}

// Unlocks with the password, as the keyring's prompt would, through the daemon's own interface
// for that (the standard Unlock call needs a prompt, which a test session cannot show).
inline bool unlock()
{
    QDBusMessage open = QDBusMessage::createMethodCall(Bus, ServicePath, Service, QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = QDBusConnection::sessionBus().call(open);
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
        return false;
    QDBusArgument secret;
    secret.beginStructure();
    secret << opened.arguments().at(1).value<QDBusObjectPath>() << QByteArray() << QByteArray(Password)
           << QStringLiteral("text/plain");
    secret.endStructure();
    QDBusMessage unlock = QDBusMessage::createMethodCall(
        Bus, ServicePath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"));
    unlock << QVariant::fromValue(QDBusObjectPath(defaultCollection())) << QVariant::fromValue(secret);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(unlock);
    if (reply.type() != QDBusMessage::ReplyMessage)
        qWarning() << "unlock:" << reply.errorMessage();
    return reply.type() == QDBusMessage::ReplyMessage && !isLocked();
}
} // namespace keyring

#pragma once

#include "FakeService.h"
#include "Prerequisite.h"
#include "PrivateTmp.h"
#include "TimeScale.h"
#include "XvfbDisplay.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>

// What an in-process client test needs before its QApplication exists: a private /tmp (for the
// fixed service socket), settings and runtime folders of its own, a session bus address that
// fails at once (the key store then reports an error instead of starting a bus), and optionally
// an X display with a tray host.
struct ClientTestEnvironment {
    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<lab::XvfbDisplay> display;

    bool prepare(bool withDisplay)
    {
        QString error;
        if (!lab::enterPrivateTmp(&error)) {
            std::fprintf(stderr, "no private /tmp: %s\n", qPrintable(error));
            return false;
        }
        root = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kavro-client-test-XXXXXX"));
        const QString base = root->path();
        for (const char* folder : {"home", "config", "cache", "run"})
            QDir(base).mkpath(QLatin1String(folder));
        chmod(QFile::encodeName(base + QStringLiteral("/run")).constData(), 0700);
        qputenv("HOME", QFile::encodeName(base + QStringLiteral("/home")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(base + QStringLiteral("/config")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(base + QStringLiteral("/cache")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base + QStringLiteral("/run")));
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavro-test-bus");
        qputenv("LANG", "C");
        qputenv("LC_ALL", "C");
        if (!withDisplay)
            return true;
        display = std::make_unique<lab::XvfbDisplay>();
        if (!display->start(true, &error)) {
            std::fprintf(stderr, "no X display: %s\n", qPrintable(error));
            return false;
        }
        qputenv("DISPLAY", display->display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        return true;
    }

    QString path(const QString& relative) const { return root->path() + QLatin1Char('/') + relative; }
};

// The first object from index `from` on that the client sent and that matches, waiting for it.
inline std::optional<QJsonObject> waitForObject(lab::FakeService& service,
                                                const std::function<bool(const QJsonObject&)>& match,
                                                int timeoutMs = 5000, qsizetype from = 0)
{
    std::optional<QJsonObject> found;
    // Not finding it is the caller's to judge, from the empty result.
    lab::waitUntil(
        [&] {
            for (qsizetype i = from; i < service.received.size() && !found; ++i)
                if (match(service.received.at(i)))
                    found = service.received.at(i);
            return found.has_value();
        },
        timeoutMs);
    return found;
}

inline std::optional<QJsonObject> waitForType(lab::FakeService& service, const QString& type, int timeoutMs = 5000,
                                              qsizetype from = 0)
{
    return waitForObject(
        service, [&](const QJsonObject& object) { return object.value(QStringLiteral("type")).toString() == type; },
        timeoutMs, from);
}

inline std::optional<QJsonObject> waitForMessageType(lab::FakeService& service, int messageType,
                                                     int timeoutMs = 5000)
{
    return waitForObject(
        service,
        [&](const QJsonObject& object) {
            const QJsonValue value = object.value(QStringLiteral("message_type"));
            return value.isDouble() && value.toInt() == messageType;
        },
        timeoutMs);
}

// A per-installation key for saved passwords, as an earlier installation leaves it in the
// settings; the client takes it from there when the credential store cannot be reached.
inline const QString InstallationKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

inline QSettings clientSettings()
{
    return QSettings(QSettings::UserScope, QStringLiteral("Kavro"), QStringLiteral("Agent"));
}

// The client program's identity, and settings that hold only the key for saved passwords.
inline void resetClientSettings()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Kavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Agent"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QSettings settings = clientSettings();
    settings.clear();
    settings.setValue(QStringLiteral("userPayload"), InstallationKey);
    settings.sync();
}

// Waits for the client's opening and answers it with the session state and the configuration.
inline bool answerOpening(lab::FakeService& service, const QJsonObject& authState, const QJsonObject& config)
{
    if (!service.waitForClient() || !waitForMessageType(service, 9))
        return false;
    service.send(authState);
    service.send({{"message_type", 13}, {"message", config}});
    return true;
}

// main() of a window test that brings a D-Bus session of its own (a keyring, a silent store):
// the environment blocks the session bus, so the test's own bus is put back once it is prepared.
template <class Test>
int runWindowTestOnOwnBus(bool sessionReady, int argc, char** argv)
{
    const QByteArray sessionBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    ClientTestEnvironment environment;
    if (!environment.prepare(true))
        return 1;
    if (sessionReady)
        qputenv("DBUS_SESSION_BUS_ADDRESS", sessionBus);
    QApplication application(argc, argv);
    Test test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

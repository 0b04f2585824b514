#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QList>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace silent_secrets {

constexpr const char* InsideMark = "KAVRO_TEST_SILENT_SECRET_SERVICE";

// Re-runs this test in a D-Bus session of its own, where nothing else owns the Secret Service's
// name. Returns only inside that session (true) or when no session can be had (false). With
// `abstractSocket` the bus listens on an abstract socket, which a private /tmp does not hide.
inline bool enterPrivateSession(int argc, char** argv, bool abstractSocket = false)
{
    if (qEnvironmentVariableIsSet(InsideMark)) {
        // The bus has read its configuration before it started this run (its parent kept the pid).
        if (abstractSocket)
            QFile::remove(QStringLiteral("/tmp/kavro-test-bus-%1.conf").arg(getppid()));
        return true;
    }
    const QString dbusRunSession = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    if (dbusRunSession.isEmpty())
        return false;
    qputenv(InsideMark, "1");
    std::vector<QByteArray> storage{dbusRunSession.toLocal8Bit()};
    if (abstractSocket) {
        // Removed by the run inside the session, once the bus has read it.
        const QByteArray config = QByteArray("/tmp/kavro-test-bus-") + QByteArray::number(getpid()) + ".conf";
        QFile file(QString::fromLocal8Bit(config));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type>\n<listen>unix:abstract=kavro-test-bus-"
                   + QByteArray::number(getpid())
                   + "</listen>\n<auth>EXTERNAL</auth>\n<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy>\n</busconfig>\n");
        file.close();
        storage.push_back("--config-file=" + config);
    }
    storage.emplace_back("--");
    storage.push_back(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toLocal8Bit());
    for (int i = 1; i < argc; ++i)
        storage.emplace_back(argv[i]);
    std::vector<char*> arguments;
    for (QByteArray& part : storage)
        arguments.push_back(part.data());
    arguments.push_back(nullptr);
    execv(arguments.front(), arguments.data());
    std::perror("execv dbus-run-session");
    std::exit(127);
}

// Owns the Secret Service's name and holds every request without an answer until told to
// answer; from then on every request, held or new, gets an error.
class SilentSecretService : public QDBusVirtualObject {
public:
    explicit SilentSecretService(QDBusConnection bus)
        : bus(std::move(bus))
    {
    }

    ~SilentSecretService() override
    {
        bus.unregisterService(QStringLiteral("org.freedesktop.secrets"));
        bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    }

    // Takes the Secret Service's name on the bus.
    bool serve()
    {
        return bus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)
            && bus.registerService(QStringLiteral("org.freedesktop.secrets"));
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        ++received;
        if (answering)
            bus.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("answered late")));
        else
            held.append(message);
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

    void answerFromNowOn()
    {
        answering = true;
        for (const QDBusMessage& message : std::as_const(held))
            bus.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("answered late")));
        held.clear();
    }

    int received = 0;

private:
    QDBusConnection bus;
    QList<QDBusMessage> held;
    bool answering = false;
};

} // namespace silent_secrets

/*
 * Gives a test program a private session bus with an unlocked keyring, or a run with no usable bus
 * at all. Both work by starting the same program again, and environment variables tell the new run
 * which of the two it is. The session is entered by replacing this process through execv, so it
 * belongs at the start of main; the run without a bus is an ordinary child that the caller waits
 * for.
 */
#include "SecretServiceSession.h"

#include "TimeScale.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace lab {

namespace {
// Only the presence of this variable and of WithoutMark counts, not the value.
constexpr const char* InsideMark = "KAVRO_LAB_SECRET_SERVICE";
// Goes into the shell script between single quotes, so it must not contain one.
constexpr const char* KeyringPassword = "lab-keyring";
constexpr const char* WithoutMark = "KAVRO_LAB_WITHOUT_SECRET_SERVICE";
} // namespace

bool withoutSecretService()
{
    return qEnvironmentVariableIsSet(WithoutMark);
}

int runWithoutSecretService(const QString& testFunction)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(WithoutMark), QStringLiteral("1"));
    // An address with no socket behind it makes connecting fail, where an unset address could let
    // a client look for a bus elsewhere.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    environment.remove(QStringLiteral("DISPLAY"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {testFunction});
    // A timeout and a crash both give -1, so neither can pass for an exit code of the test.
    if (!child.waitForFinished(scaledMs(60000)) || child.exitStatus() != QProcess::NormalExit) {
        child.kill();
        child.waitForFinished(scaledMs(30000));
        return -1;
    }
    return child.exitCode();
}

bool enterSecretServiceSession(int argc, char** argv, bool abstractSocket)
{
    // Has to come before the InsideMark test: a child of runWithoutSecretService inherits
    // InsideMark when its parent runs inside the session, and would otherwise return true here.
    if (withoutSecretService())
        return false;
    if (qEnvironmentVariableIsSet(InsideMark))
        return true;
    const QString dbusRunSession = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (dbusRunSession.isEmpty() || keyring.isEmpty())
        return false;

    // Lives as long as the session: exec keeps nothing of this process, so the folder is
    // removed by the shell after the test ends.
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/kavro-keyring-XXXXXX"));
    root.setAutoRemove(false);
    const QString home = root.filePath(QStringLiteral("home"));
    const QString runtime = root.filePath(QStringLiteral("run"));
    QDir().mkpath(home);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toLocal8Bit());
    // Survives the exec, so the same call in the new run returns true instead of starting yet
    // another session.
    qputenv(InsideMark, "1");

    // The daemon goes away with the session bus; the folder afterwards.
    const QByteArray script = QByteArrayLiteral("printf %s '") + KeyringPassword +
                              "' | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
                              "\"$@\"; status=$?; rm -rf '" +
                              root.path().toLocal8Bit() + "'; exit $status";
    std::vector<QByteArray> storage{dbusRunSession.toLocal8Bit()};
    if (abstractSocket) {
        // Read by the bus before the test runs; removed with the folder.
        const QString config = root.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // The process id in the socket name keeps test programs running side by side from asking
        // for the same address.
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type>\n<listen>unix:abstract=kavro-keyring-bus-"
                   + QByteArray::number(getpid())
                   + "</listen>\n<auth>EXTERNAL</auth>\n<policy context=\"default\"><allow send_destination=\"*\" "
                     "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n</busconfig>\n");
        file.close();
        storage.push_back("--config-file=" + config.toLocal8Bit());
    }
    // After "-c script" the next word becomes $0, here "sh", and the program with its arguments
    // becomes "$@". The script saves the program's status before rm, so a test that ends with 77
    // still gives 77.
    for (const QByteArray& part : {QByteArray("--"), QByteArray("sh"), QByteArray("-c"), script, QByteArray("sh")})
        storage.push_back(part);
    std::vector<char*> arguments;
    for (QByteArray& part : storage)
        arguments.push_back(part.data());
    // The link is resolved here because /proc/self/exe, passed on as it is, would name whichever
    // process opens it later.
    const QByteArray self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toLocal8Bit();
    arguments.push_back(const_cast<char*>(self.constData()));
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    // Returns only on failure. HOME and InsideMark are changed by then, so the program ends rather
    // than go on without the session they announce.
    execv(arguments.front(), arguments.data());
    std::perror("execv dbus-run-session");
    std::exit(127);
}

} // namespace lab

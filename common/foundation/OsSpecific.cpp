#include "OsSpecific.h"

#include "ExecutablePath.h"
#include "PeerCredentials.h"
#include "ProcessExecutor.h"
#include "ProcessTable.h"

#include <QUrl>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

Q_LOGGING_CATEGORY(kavroCommon, "kavroCommon", QtDebugMsg)

namespace os_specific {
namespace {

// Only web pages are opened: anything else handed to the desktop's opener could start
// a program or open a local file.
// Returns the URL fully encoded (no spaces or control characters reach the opener), or empty.
QByteArray webUrl(const std::string& text)
{
    const QUrl url(QString::fromStdString(text), QUrl::TolerantMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    return url.toEncoded();
}

// Reads the errno that a failed exec wrote to the pipe; end of file means exec succeeded.
int readExecError(int descriptor)
{
    int error = 0;
    ssize_t n;
    do {
        n = read(descriptor, &error, sizeof(error));
    } while (n < 0 && errno == EINTR);
    return n == sizeof(error) ? error : 0;
}

} // namespace

bool isProcessExist(const std::string& name)
{
    try {
        return platform::processWithCommandNameExists(name);
    } catch (const std::system_error&) {
        throw std::runtime_error("Failed to get process information");
    }
}

bool socketPeerRunsAsAdminGroup(int socketDescriptor)
{
    qCDebug(kavroCommon) << "socketPeerRunsAsAdminGroup";
    uid_t uid = 0;
    gid_t gid = 0;
    if (platform::getPeerEid(socketDescriptor, &uid, &gid) != 0)
        throw std::system_error(errno, std::generic_category(), "Call to getpeereid failed");
    return uid == 0 || gid == 0;
}

// The opener runs as a grandchild so that nothing is left to reap (no zombie), and a
// close-on-exec pipe tells the parent whether exec worked. Between fork and exec only
// async-signal-safe calls are made.
void openWelcomeUrl(const std::string& url)
{
    qCDebug(kavroCommon) << "openWelcomeUrl";
    const QByteArray encoded = webUrl(url);
    if (encoded.isEmpty()) {
        qCCritical(kavroCommon) << "Refused to open a welcome URL that is not http or https";
        return;
    }
    const QByteArray program = ProcessExecutor::resolveProgram(QStringLiteral("open")).toLocal8Bit();
    char* const argv[] = {const_cast<char*>("open"), const_cast<char*>(encoded.constData()), nullptr};

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        qCCritical(kavroCommon).noquote() << QStringLiteral("Failed to fork process for welcomeUrl: ") + QString::fromLocal8Bit(strerror(errno));
        return;
    }
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        qCCritical(kavroCommon).noquote() << QStringLiteral("Failed to fork process for welcomeUrl: ") + QString::fromLocal8Bit(strerror(error));
        return;
    }
    if (child == 0) {
        close(pipeFds[0]);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            execv(program.constData(), argv);
            const int error = errno;
            (void)!write(pipeFds[1], &error, sizeof(error));
            _exit(127);
        }
        if (grandchild < 0) {
            const int error = errno;
            (void)!write(pipeFds[1], &error, sizeof(error));
        }
        _exit(0);
    }
    close(pipeFds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int execError = readExecError(pipeFds[0]);
    close(pipeFds[0]);
    if (execError != 0)
        qCCritical(kavroCommon).noquote() << QStringLiteral("Failed to execute process for welcomeUrl: ") + QString::fromLocal8Bit(strerror(execError));
}

std::filesystem::path getPathToExec()
{
    qCDebug(kavroCommon) << "getPathToExec";
    const std::filesystem::path executable = platform::currentExecutablePath();
    if (executable.empty())
        throw std::runtime_error(std::string("Couldn't get path to exec: ") + strerror(errno));
    return executable.parent_path() / "KavroClient";
}

} // namespace os_specific

#include "UpdateManager.h"

#include "AgentPackage.h"
#include "DebianVersion.h"
#include "InstallerRun.h"
#include "PackageSignature.h"
#include "LogRedaction.h"
#include "ProcessExecutor.h"
#include "AgentBuild.h"
#include "UpdateLocation.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslConfiguration>
#include <QStandardPaths>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(kavroUpdateManager, "kavroUpdateManager", QtDebugMsg)

namespace {

// The random part of every download's own file name.
constexpr char UniqueMark[] = "XXXXXX";

// The route's file name reduced to characters that are safe in any command line or unit file;
// the unique mark goes between its base and its suffix ("agent-Ab12Cd.deb").
QString downloadTemplate(const QString& fileName)
{
    QString safe;
    for (const QChar c : fileName) {
        if ((c.isLetterOrNumber() && c.unicode() < 0x80) || c == QLatin1Char('.') || c == QLatin1Char('-')
            || c == QLatin1Char('_') || c == QLatin1Char('+'))
            safe += c;
    }
    const qsizetype dot = safe.indexOf(QLatin1Char('.'), 1);
    const QString base = dot < 0 ? safe : safe.left(dot);
    const QString suffix = dot < 0 ? QString() : safe.mid(dot);
    return (base.isEmpty() ? QStringLiteral("update") : base) + QLatin1Char('-') + QLatin1String(UniqueMark) + suffix;
}

// The keys an update must be signed with: the file the system settings name under
// "UpdateKeyring" (which only root can write), else the one the package installs.
QString trustedKeyring()
{
    QSettings settings(QSettings::SystemScope, QStringLiteral(KAVRO_SETTINGS_ORGANIZATION), QStringLiteral(KAVRO_SETTINGS_APPLICATION));
    settings.setFallbacksEnabled(false);
    return settings.value(QStringLiteral("UpdateKeyring"), PackageSignature::defaultKeyring()).toString();
}

} // namespace

UpdateManager::UpdateManager(QObject* parent)
    : QObject(parent)
{
    m_installTimer.setSingleShot(true);
    connect(&m_installTimer, &QTimer::timeout, this, &UpdateManager::onInstallTimeout);
    connect(&m_rateTimer, &QTimer::timeout, this, &UpdateManager::onRateWindowEnded);
    m_downloadTimer.setSingleShot(true);
    connect(&m_downloadTimer, &QTimer::timeout, this, &UpdateManager::onDownloadTimeLimit);
}

UpdateManager::~UpdateManager()
{
    // A download that never reached the installer leaves nothing behind; a running installer's
    // watcher removes the package itself.
    if (!m_installer)
        removeDownload();
}

void UpdateManager::start(const QString& domain, const QString& route)
{
    qCDebug(kavroUpdateManager) << __func__;
    QString error;
    if (!openFile(QFileInfo(route).fileName(), error)) {
        emit failed(error);
        return;
    }

    const QString text = QStringLiteral("https://") + domain + route;
    QUrl url(text, QUrl::TolerantMode);
    // The route comes from the UTM: it may only name a path on the host we are authorized at.
    // Host names are compared in their ASCII form: SRV answers give internationalised names as
    // "xn--" labels, which QUrl shows decoded.
    const QByteArray domainAce = QUrl::toAce(domain);
    const bool onAuthorizedHost = isSameHostUpdatePath(route) && !domainAce.isEmpty()
        && url.host(QUrl::FullyEncoded).compare(QString::fromLatin1(domainAce), Qt::CaseInsensitive) == 0
        && url.port() == -1 && url.userInfo().isEmpty();
    if (!url.isValid() || !onAuthorizedHost) {
        removeDownload();
        emit failed(tr("Invalid URL for downloading update: %1").arg(text));
        return;
    }
    startDownload(url);
}

bool UpdateManager::openFile(const QString& fileName, QString& error)
{
    qCDebug(kavroUpdateManager) << __func__;
    const QDir dir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    if (!dir.exists()) {
        if (!QDir().mkpath(dir.absolutePath())) {
            error = tr("Create dir failed: %1").arg(dir.absolutePath());
            return false;
        }
        qCDebug(kavroUpdateManager) << "Created dir:" << dir.absolutePath();
    }
    if (fileName.isEmpty()) {
        error = tr("Failed to open installer file for writing: %1").arg(dir.absolutePath());
        return false;
    }
    // Every download gets a file of its own (mode 0600), so a second update never cuts short a
    // package that is still being written or read by the installer.
    QByteArray pattern = QFile::encodeName(dir.filePath(downloadTemplate(fileName)));
    const int suffixLength = int(pattern.size() - pattern.lastIndexOf(UniqueMark) - qsizetype(sizeof UniqueMark - 1));
    const int fd = ::mkostemps(pattern.data(), suffixLength, O_CLOEXEC);
    if (fd < 0) {
        error = tr("Failed to open installer file for writing: %1").arg(dir.filePath(fileName));
        return false;
    }
    m_filePath = QFile::decodeName(pattern);
    if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        removeDownload();
        error = tr("Failed to open installer file for writing: %1").arg(m_filePath);
        return false;
    }
    qCDebug(kavroUpdateManager) << "Download to:" << m_filePath;
    return true;
}

void UpdateManager::startDownload(QUrl& url)
{
    qCDebug(kavroUpdateManager) << __func__;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(m_ignoreSslErrors ? QSslSocket::VerifyNone : QSslSocket::VerifyPeer);

    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    // A redirect must not carry the download to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(m_stallTimeoutMs);

    m_reply = m_networkManager.get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateManager::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateManager::onFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &UpdateManager::onSocketError);
    connect(m_reply, &QNetworkReply::sslErrors, this, &UpdateManager::onSocketSslError);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &UpdateManager::onMetaDataChanged);

    // The stall timer alone is reset by every byte: these bound a download that never stops.
    if (m_rateWindowMs > 0) {
        m_receivedAtWindowStart = m_received;
        m_rateTimer.start(m_rateWindowMs);
    }
    if (m_downloadTimeLimitMs > 0)
        m_downloadTimer.start(m_downloadTimeLimitMs);
}

void UpdateManager::onRateWindowEnded()
{
    if (m_received - m_receivedAtWindowStart < m_minimumBytesPerWindow) {
        stopDownload(tr("The update download was slower than %1 bytes per second")
                         .arg(m_minimumBytesPerWindow * 1000 / m_rateWindowMs));
        return;
    }
    m_receivedAtWindowStart = m_received;
}

void UpdateManager::onDownloadTimeLimit()
{
    stopDownload(tr("The update download did not finish within %1 seconds").arg(m_downloadTimeLimitMs / 1000));
}

QString UpdateManager::tooLargeMessage() const
{
    return tr("The update package is larger than %1 MB").arg(m_sizeLimit / (1024 * 1024));
}

void UpdateManager::onMetaDataChanged()
{
    // A length announced beyond the bound is refused before any of it is written.
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > m_sizeLimit)
        stopDownload(tooLargeMessage());
}

void UpdateManager::onReadyRead()
{
    const QByteArray data = m_reply->readAll();
    m_received += data.size();
    if (m_received > m_sizeLimit) {
        stopDownload(tooLargeMessage());
        return;
    }
    if (m_file.write(data) < data.size())
        stopDownload(tr("Failed to write data to file"));
}

void UpdateManager::onSocketError(QNetworkReply::NetworkError code)
{
    qCWarning(kavroUpdateManager) << "DownloadError:" << m_reply->errorString() << code;
    stopDownload(m_reply->errorString());
}

void UpdateManager::onSocketSslError(QList<QSslError> errors)
{
    QString texts;
    for (const QSslError& error : errors)
        texts += error.errorString() + QLatin1Char('\n');
    const QString message = tr("Socket SSL errors: %1").arg(texts);
    qCWarning(kavroUpdateManager).noquote() << message;
    if (m_ignoreSslErrors)
        m_reply->ignoreSslErrors();
    else
        stopDownload(message);
}

void UpdateManager::onFinished()
{
    qCDebug(kavroUpdateManager) << __func__;
    if (m_reply->error() != QNetworkReply::NoError) {
        stopDownload(tr("Download error: %1").arg(m_reply->errorString()));
        return;
    }
    if (!m_file.flush() || ::fsync(m_file.handle()) != 0) {
        stopDownload(tr("Failed to flush unwritten data to file"));
        return;
    }
    m_file.close();
    releaseReply();
    QString error = tr("The update installer failed to start");
    if (startAgentInstaller(error)) {
        m_installTimer.start(InstallTimeoutMs);
        emit completed();
    } else {
        removeDownload();
        emit failed(error);
    }
}

bool UpdateManager::startAgentInstaller(QString& error)
{
    qCDebug(kavroUpdateManager) << "Launching agent installer";
    const QString path = QDir::toNativeSeparators(m_filePath);

    // The package runs as root: whoever named the UTM, only a key the administrator trusts
    // decides what is installed. Nothing else reads the package before its signature is good.
    QString problem;
    if (!PackageSignature::verify(path, trustedKeyring(), &problem)) {
        qCWarning(kavroUpdateManager).noquote() << "Update package refused:" << problem;
        error = tr("The update package is not signed by a trusted key");
        return false;
    }

    const QString checker = QStringLiteral("pkgutil");
    const QStringList checkArguments{QStringLiteral("--payload-files"), path};
    int exitCode = 0;
    ProcessExecutor::exec(checker, checkArguments, exitCode);
    if (exitCode != 0) {
        qCWarning(kavroUpdateManager).noquote()
            << QStringLiteral("process: [%1] arguments: [%2] exit code: [%3]")
                   .arg(checker, escapedPeerText(checkArguments.join(QLatin1Char(' '))))
                   .arg(exitCode);
        return false;
    }
    // Only this agent's own package is installed as root, whatever else the key signed.
    QString version;
    if (!AgentPackage::isAgentPackage(path, &problem, &version)) {
        qCWarning(kavroUpdateManager).noquote() << "Update package refused:" << escapedPeerText(problem);
        error = tr("The update package is not this agent's package");
        return false;
    }
    // An older signed release would bring back the flaws the running one mended, and the same one
    // again would let anyone have the root service reinstall and restart itself.
    const QString running = AgentPackage::runningVersion();
    if (!DebianVersion::isLater(version, running, &problem)) {
        qCWarning(kavroUpdateManager).noquote()
            << "Update package refused: version" << escapedPeerText(version) << "is not later than the running"
            << running << escapedPeerText(problem);
        error = tr("The update package is not newer than the running agent (%1)").arg(running);
        return false;
    }

    const QString installer = QStringLiteral("installer");
    const QStringList arguments{QStringLiteral("-pkg"), path, QStringLiteral("-target"), QStringLiteral("/")};
    qCDebug(kavroUpdateManager).noquote()
        << QStringLiteral("process: [%1] arguments: [%2]").arg(installer, escapedPeerText(arguments.join(QLatin1Char(' '))));
    auto* run = new InstallerRun(this);
    if (!run->start(ProcessExecutor::resolveProgram(installer), arguments, m_filePath)) {
        delete run;
        return false;
    }
    m_installer = run;
    connect(run, &InstallerRun::finished, this, &UpdateManager::onInstallerFinished);
    return true;
}

void UpdateManager::onInstallerFinished(int exitCode)
{
    if (exitCode == 0) {
        qCDebug(kavroUpdateManager) << "The installer finished; the service is about to be replaced";
        m_installTimer.start(ReplacementTimeoutMs);
        return;
    }
    m_installTimer.stop();
    const QString message = exitCode == InstallerRun::UnknownExit
        ? tr("The update installer ended without a result")
        : tr("The update installer failed with exit code %1").arg(exitCode);
    qCWarning(kavroUpdateManager).noquote() << message;
    emit failed(message);
}

void UpdateManager::onInstallTimeout()
{
    const QString message = tr("The agent was not replaced by the update");
    qCWarning(kavroUpdateManager).noquote() << message;
    emit failed(message);
}

void UpdateManager::stopDownload(const QString& message)
{
    qCWarning(kavroUpdateManager) << "Stopping download is caused by error:" << message;
    releaseReply();
    removeDownload();
    emit failed(message);
}

void UpdateManager::removeDownload()
{
    m_file.close();
    if (!m_filePath.isEmpty())
        QFile::remove(m_filePath);
}

void UpdateManager::releaseReply()
{
    m_rateTimer.stop();
    m_downloadTimer.stop();
    if (!m_reply)
        return;
    m_reply->disconnect(this);
    m_reply->deleteLater();
}

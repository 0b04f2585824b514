#include "UpdateManager.h"

#include "ProcessExecutor.h"
#include "ServiceArgs.h"
#include "UpdateLocation.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QStandardPaths>

#include <unistd.h>

Q_LOGGING_CATEGORY(kavroUpdateManager, "kavroUpdateManager", QtDebugMsg)

UpdateManager::UpdateManager(QObject* parent)
    : QObject(parent)
{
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
    const bool onAuthorizedHost = isSameHostUpdatePath(route)
        && url.host().compare(domain, Qt::CaseInsensitive) == 0 && url.port() == -1
        && url.userInfo().isEmpty();
    if (!url.isValid() || !onAuthorizedHost) {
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
    m_filePath = dir.filePath(fileName);
    m_file.setFileName(m_filePath);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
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
    tls.setPeerVerifyMode(ServiceArgs::isIgnoreSslErrors() ? QSslSocket::VerifyNone : QSslSocket::VerifyPeer);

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
}

void UpdateManager::onReadyRead()
{
    const QByteArray data = m_reply->readAll();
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
    if (ServiceArgs::isIgnoreSslErrors())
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
    if (startAgentInstaller())
        emit completed();
    else
        emit failed(tr("The update installer failed to start"));
}

bool UpdateManager::startAgentInstaller()
{
    qCDebug(kavroUpdateManager) << "Launching agent installer";
    const QString path = QDir::toNativeSeparators(m_filePath);

    const QString checker = QStringLiteral("pkgutil");
    const QStringList checkArguments{QStringLiteral("--payload-files"), path};
    int exitCode = 0;
    ProcessExecutor::exec(checker, checkArguments, exitCode);
    if (exitCode != 0) {
        qCWarning(kavroUpdateManager).noquote()
            << QStringLiteral("process: [%1] arguments: [%2] exit code: [%3]")
                   .arg(checker, checkArguments.join(QLatin1Char(' ')))
                   .arg(exitCode);
        return false;
    }

    const QString installer = QStringLiteral("installer");
    const QStringList arguments{QStringLiteral("-pkg"), path, QStringLiteral("-target"), QStringLiteral("/")};
    qCDebug(kavroUpdateManager).noquote()
        << QStringLiteral("process: [%1] arguments: [%2]").arg(installer, arguments.join(QLatin1Char(' ')));
    return QProcess::startDetached(ProcessExecutor::resolveProgram(installer), arguments);
}

void UpdateManager::stopDownload(const QString& message)
{
    qCWarning(kavroUpdateManager) << "Stopping download is caused by error:" << message;
    releaseReply();
    emit failed(message);
}

void UpdateManager::releaseReply()
{
    if (!m_reply)
        return;
    m_reply->disconnect(this);
    m_reply->deleteLater();
}

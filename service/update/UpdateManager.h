#pragma once

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QTimer>

class InstallerRun;

// Downloads the agent's installer package from the UTM the session is authorized at, checks
// that a trusted key signed it and that it is this agent's own readable package, and starts the
// system installer on it outside the service. One object serves one download: it ends with exactly one `failed`, or with
// `completed` once the installer runs, followed by `failed` when the installer then fails or the
// service is not replaced in time.
class UpdateManager : public QObject {
    Q_OBJECT
public:
    // A download that receives nothing for this long is abandoned instead of hanging for ever.
    static constexpr int StallTimeoutMs = 60000;
    // No agent package comes near this; a larger download is refused, not written to disk.
    static constexpr qint64 MaximumPackageBytes = 300LL * 1024 * 1024;
    // How long a running installer may take before the update counts as failed.
    static constexpr int InstallTimeoutMs = 30 * 60 * 1000;
    // After a successful installer the package's scripts restart the service; one still running
    // this long afterwards was not replaced.
    static constexpr int ReplacementTimeoutMs = 60000;

    explicit UpdateManager(QObject* parent = nullptr);
    ~UpdateManager() override;

    void start(const QString& domain, const QString& route);

    // The cache location's file the package is written to (empty before `start`); a name of its
    // own for every download.
    QString filePath() const { return m_filePath; }

    void setStallTimeout(int milliseconds) { m_stallTimeoutMs = milliseconds; }
    void setSizeLimit(qint64 bytes) { m_sizeLimit = bytes; }

signals:
    void completed();
    void failed(QString message);

private slots:
    void onReadyRead();
    void onFinished();
    void onSocketError(QNetworkReply::NetworkError code);
    void onSocketSslError(QList<QSslError> errors);
    void onMetaDataChanged();
    void onInstallerFinished(int exitCode);
    void onInstallTimeout();

private:
    bool openFile(const QString& fileName, QString& error);
    void startDownload(QUrl& url);
    void stopDownload(const QString& message);
    // False with the failure text in error when the installer is not started.
    bool startAgentInstaller(QString& error);
    void releaseReply();
    void removeDownload();
    QString tooLargeMessage() const;

    QNetworkAccessManager m_networkManager;
    QPointer<QNetworkReply> m_reply;
    QFile m_file;
    QString m_filePath;
    qint64 m_received = 0;
    qint64 m_sizeLimit = MaximumPackageBytes;
    int m_stallTimeoutMs = StallTimeoutMs;
    InstallerRun* m_installer = nullptr;
    QTimer m_installTimer;
};

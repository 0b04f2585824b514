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
    // A download must bring at least this much in every window of this length (4 KiB/s on
    // average), or it ends: a server dripping a byte at a time would keep the stall timer from
    // ever firing.
    static constexpr int RateWindowMs = 60000;
    static constexpr qint64 MinimumBytesPerWindow = 4096LL * (RateWindowMs / 1000);
    // However steadily it goes, no download takes longer than this.
    static constexpr int DownloadTimeLimitMs = 60 * 60 * 1000;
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
    // A window of 0 checks no rate; a limit of 0 sets no time limit.
    void setMinimumRate(int windowMs, qint64 bytesPerWindow)
    {
        m_rateWindowMs = windowMs;
        m_minimumBytesPerWindow = bytesPerWindow;
    }
    void setDownloadTimeLimit(int milliseconds) { m_downloadTimeLimitMs = milliseconds; }
    // The service's "--ignore-ssl-errors": the server's certificate is not checked.
    void setIgnoreSslErrors(bool ignore) { m_ignoreSslErrors = ignore; }

signals:
    void completed();
    void failed(QString message);

private slots:
    void onReadyRead();
    void onFinished();
    void onSocketError(QNetworkReply::NetworkError code);
    void onSocketSslError(QList<QSslError> errors);
    void onMetaDataChanged();
    void onRateWindowEnded();
    void onDownloadTimeLimit();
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
    int m_rateWindowMs = RateWindowMs;
    qint64 m_minimumBytesPerWindow = MinimumBytesPerWindow;
    int m_downloadTimeLimitMs = DownloadTimeLimitMs;
    bool m_ignoreSslErrors = false;
    QTimer m_rateTimer;
    QTimer m_downloadTimer;
    qint64 m_receivedAtWindowStart = 0;
    InstallerRun* m_installer = nullptr;
    QTimer m_installTimer;
};

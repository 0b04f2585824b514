#pragma once

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>

// Downloads the agent's installer package from the UTM the session is authorized at, checks
// that the package can be read and starts the system installer on it, detached.
// One object serves one download and ends it with `completed` or exactly one `failed`.
class UpdateManager : public QObject {
    Q_OBJECT
public:
    // A download that receives nothing for this long is abandoned instead of hanging for ever.
    static constexpr int StallTimeoutMs = 60000;

    explicit UpdateManager(QObject* parent = nullptr);

    void start(const QString& domain, const QString& route);

    // The cache location's file the package is written to (empty before `start`).
    QString filePath() const { return m_filePath; }

    void setStallTimeout(int milliseconds) { m_stallTimeoutMs = milliseconds; }

signals:
    void completed();
    void failed(QString message);

private slots:
    void onReadyRead();
    void onFinished();
    void onSocketError(QNetworkReply::NetworkError code);
    void onSocketSslError(QList<QSslError> errors);

private:
    bool openFile(const QString& fileName, QString& error);
    void startDownload(QUrl& url);
    void stopDownload(const QString& message);
    bool startAgentInstaller();
    void releaseReply();

    QNetworkAccessManager m_networkManager;
    QPointer<QNetworkReply> m_reply;
    QFile m_file;
    QString m_filePath;
    int m_stallTimeoutMs = StallTimeoutMs;
};

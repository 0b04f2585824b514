#pragma once

#include "ServiceChannel.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>
#include <utility>

// An administrator run of the client, without a window: reads the administrator options of the
// command line, sends the service the one request they ask for, prints the service's answer and
// reports with `finished` how the run ended: 0 when the service did what was asked, 1 (with the
// reason on the log at critical level) when it did not, did not answer in time or could not be
// reached.
class AdministratorRun : public QObject {
    Q_OBJECT
public:
    using Commands = QList<std::pair<QString, QString>>;
    static constexpr int AnswerTimeoutMs = 2000;
    static constexpr qint64 MaxJsonConfigFileSize = 1024 * 1024;

    // The options as ClientArgs lists them: (option name, value) in table order.
    explicit AdministratorRun(const Commands& commands, QObject* parent = nullptr);

    void start();

signals:
    // Once per run.
    void finished(int status);

private:
    // What the command line asks for; a later option overrides an earlier one for the same key.
    struct Options {
        QJsonObject deviceVpnChange;
        bool printDeviceVpn = false;
        std::optional<QString> jsonConfigPath;
        bool resetJsonConfig = false;
        bool printJsonConfig = false;
        // The options' names, for the log.
        QStringList summary;
        // A value that cannot be used: the run fails with it before connecting.
        QString error;
    };
    static Options parse(const Commands& commands);

    void onConnected();
    void sendDeviceVpnRequests();
    void sendJsonConfig();
    void armAnswerTimer(const QString& failureText);
    void onDeviceVpnConfig(const QJsonObject& config, const std::optional<QString>& message);
    void onSetJsonConfigAnswer(const QString& answer);
    void onResetJsonConfigAnswer(const QString& answer);
    void onPrintJsonConfigAnswer(const std::optional<QJsonObject>& document, const QString& answer);
    void onControl(const QString& subject, const QString& value);
    void succeed();
    void fail(const QString& text);

    const Options options;
    ServiceChannel channel;
    QTimer answerTimer;
    QString answerTimeoutText;
    // A print and a change of the Device VPN get one answer each; the change's comes last.
    int deviceVpnAnswersPending = 0;
    // The service was reached: a later socket error is a lost connection.
    bool reached = false;
    bool ended = false;
};

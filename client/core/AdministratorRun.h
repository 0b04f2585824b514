#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class Authorization;

// An administrator run of the client without a window: sends the one request of the command
// line through an Authorization, prints the service's answer and ends the event loop with 0
// when the service did what was asked, or with 1 and the reason on the log when it did not.
class AdministratorRun : public QObject {
    Q_OBJECT
public:
    explicit AdministratorRun(QObject* parent = nullptr);

    void start();

private:
    void onAnswer(const QJsonObject& answer);
    void onControlMessage(const QString& subject, const QString& value);
    void onDeviceVpnConfig(const QJsonObject& answer);
    void onJsonConfigPrinted(const QJsonObject& answer);

    Authorization* authorization;
    // A print and a change of the Device VPN get one answer each; the change's comes last.
    int deviceVpnAnswersPending;
};

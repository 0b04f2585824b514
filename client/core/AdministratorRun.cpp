#include "AdministratorRun.h"

#include "CertificateLoader.h"
#include "ChannelNames.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <cstdio>
#include <exception>
#include <initializer_list>

// The printed answers keep the category that the windowed client's authorization page uses.
Q_LOGGING_CATEGORY(kavroAdministratorRun, "kavroProfileAuthorization", QtDebugMsg)

namespace answer = clientchannel::answer;

namespace {

// A certificate file with its key is a few kilobytes; what is looked at for a diagnosis is bounded.
constexpr qint64 MaxCertificateFileScan = 1024 * 1024;

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The document itself on standard output, for a pipe or a file; the log line stays on the log.
void printDocument(const QJsonObject& object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

// The words "set-enable-devicevpn" takes, in any case.
std::optional<bool> booleanWord(const QString& value)
{
    const auto isOneOf = [&value](std::initializer_list<const char*> words) {
        for (const char* word : words)
            if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    if (isOneOf({"true", "yes", "on", "1"}))
        return true;
    if (isOneOf({"false", "no", "off", "0"}))
        return false;
    return std::nullopt;
}

// What is wrong with a certificate file that does not load, in words an administrator can act
// on; empty when the file looks right and only the loader can tell.
QString certificateFileProblem(const QString& path, const QString& loaderText)
{
    QFile file(path);
    if (!file.exists())
        return QStringLiteral("the file does not exist");
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
    const QByteArray content = file.read(MaxCertificateFileScan);
    if (!content.contains("-----BEGIN CERTIFICATE-----"))
        return QStringLiteral("the file holds no PEM certificate");
    if (!content.contains("PRIVATE KEY-----"))
        return QStringLiteral("the file holds no private key (the certificate and its key belong in one PEM file)");
    if (content.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----") || content.contains("Proc-Type: 4,ENCRYPTED"))
        return QStringLiteral("the private key is protected by a passphrase");
    // OpenSSL's code closes the loader's text (", error 0x" and the code in hexadecimal).
    bool parsed = false;
    const unsigned long code = loaderText.section(QStringLiteral("0x"), -1).trimmed().toULong(&parsed, 16);
    if (loaderText.startsWith(QLatin1String("X509_check_private_key failed"))
        || (parsed && ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH))
        return QStringLiteral("the private key does not belong to the certificate");
    const char* reason = parsed && code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason ? QString::fromUtf8(reason) : QString();
}

} // namespace

AdministratorRun::Options AdministratorRun::parse(const Commands& commands)
{
    Options parsed;
    for (const auto& [option, value] : commands) {
        parsed.summary << option;
        if (option == QLatin1String("reset-devicevpn-cert-path")) {
            parsed.deviceVpnChange.insert(QStringLiteral("localCertificate"), QString());
        } else if (option == QLatin1String("set-devicevpn-cert-path")) {
            if (value.isEmpty())
                parsed.error = QStringLiteral("Certificate file path is missing");
            parsed.deviceVpnChange.insert(QStringLiteral("localCertificate"), value);
        } else if (option == QLatin1String("set-devicevpn-host")) {
            parsed.deviceVpnChange.insert(QStringLiteral("host"), value);
        } else if (option == QLatin1String("set-enable-devicevpn")) {
            // A word that is not understood must not switch the Device VPN either way.
            if (const std::optional<bool> enabled = booleanWord(value))
                parsed.deviceVpnChange.insert(QStringLiteral("enabled"), *enabled);
            else
                parsed.error = QStringLiteral("Invalid value '%1' for set-enable-devicevpn: use true/false, "
                                              "yes/no, on/off or 1/0")
                                   .arg(value);
        } else if (option == QLatin1String("print-devicevpn-config")) {
            parsed.printDeviceVpn = true;
        } else if (option == QLatin1String("set-json-config")) {
            parsed.jsonConfigPath = value;
        } else if (option == QLatin1String("reset-json-config")) {
            parsed.resetJsonConfig = true;
        } else if (option == QLatin1String("print-json-config")) {
            parsed.printJsonConfig = true;
        }
    }
    return parsed;
}

AdministratorRun::AdministratorRun(const Commands& commands, QObject* parent)
    : QObject(parent)
    , options(parse(commands))
    , deviceVpnAnswersPending(int(options.printDeviceVpn) + int(!options.deviceVpnChange.isEmpty()))
{
    answerTimer.setSingleShot(true);
    answerTimer.setTimerType(Qt::CoarseTimer);
    connect(&answerTimer, &QTimer::timeout, this, [this] { fail(answerTimeoutText); });

    connect(&channel, &ServiceChannel::connected, this, [this] {
        reached = true;
        onConnected();
    });
    connect(&channel, &ServiceChannel::peerRefused, this,
            [this] { fail(QStringLiteral("The service must be run as administrators group.")); });
    // Whatever the request, a service that cannot be reached gives no answer to wait for.
    connect(&channel, &ServiceChannel::errorOccurred, this, [this] {
        fail(reached ? QStringLiteral("The service closed the connection without an answer")
                     : QStringLiteral("Unable to connect to the service"));
    });
    connect(&channel, &ServiceChannel::disconnected, this,
            [this] { fail(QStringLiteral("The service closed the connection without an answer")); });
    connect(&channel, &ServiceChannel::deviceVpnConfigReceived, this, &AdministratorRun::onDeviceVpnConfig);
    connect(&channel, &ServiceChannel::setJsonConfigAnswered, this, &AdministratorRun::onSetJsonConfigAnswer);
    connect(&channel, &ServiceChannel::resetJsonConfigAnswered, this, &AdministratorRun::onResetJsonConfigAnswer);
    connect(&channel, &ServiceChannel::printJsonConfigAnswered, this, &AdministratorRun::onPrintJsonConfigAnswer);
    connect(&channel, &ServiceChannel::controlReceived, this,
            [this](const QString& subject, const QString& value) { onControl(subject, value); });
}

void AdministratorRun::start()
{
    qCDebug(kavroAuthorization).noquote() << "Administrator run:" << options.summary.join(QStringLiteral(", "));
    if (!options.error.isEmpty()) {
        fail(options.error);
        return;
    }
    channel.open();
}

void AdministratorRun::onConnected()
{
    if (options.printDeviceVpn || !options.deviceVpnChange.isEmpty()) {
        sendDeviceVpnRequests();
    } else if (options.jsonConfigPath && !options.jsonConfigPath->isEmpty()) {
        sendJsonConfig();
    } else if (options.resetJsonConfig) {
        channel.sendResetJsonConfig();
        armAnswerTimer(QStringLiteral("Unable to get response from service. Timeout %1 ms").arg(AnswerTimeoutMs));
    } else if (options.printJsonConfig) {
        channel.sendPrintJsonConfig();
        armAnswerTimer(QStringLiteral("Unable to get response from service. Timeout %1 ms").arg(AnswerTimeoutMs));
    } else {
        fail(QStringLiteral("Error: JSON config filename is empty"));
    }
}

void AdministratorRun::sendDeviceVpnRequests()
{
    if (options.printDeviceVpn)
        channel.sendDeviceVpnConfigGet();
    // A print-only run waits for its answer as long as it takes.
    if (options.deviceVpnChange.isEmpty())
        return;
    // An empty path is the reset: the service forgets the certificate.
    const QString certificate = options.deviceVpnChange.value(QLatin1String("localCertificate")).toString();
    if (!certificate.isEmpty()) {
        try {
            CertificateLoader check(certificate.toUtf8().constData());
        } catch (const std::exception& e) {
            // The loader's text names the failing call and OpenSSL's code; what is wrong comes first.
            const QString loaderText = QString::fromUtf8(e.what());
            const QString problem = certificateFileProblem(certificate, loaderText);
            fail(QStringLiteral("Error loading certificate file: ")
                 + (problem.isEmpty() ? loaderText
                                      : QStringLiteral("%1: %2 (%3)").arg(certificate, problem, loaderText)));
            return;
        }
    }
    channel.sendDeviceVpnConfigSet(options.deviceVpnChange);
    armAnswerTimer(QStringLiteral("Unable to get response from service. Timeout %1 ms").arg(AnswerTimeoutMs));
}

void AdministratorRun::sendJsonConfig()
{
    const QString& path = *options.jsonConfigPath;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Error loading JSON config file: ") + path);
        return;
    }
    // Read one byte past the limit so a file that grows meanwhile is still refused.
    const QByteArray content = file.read(MaxJsonConfigFileSize + 1);
    file.close();
    if (content.size() > MaxJsonConfigFileSize) {
        fail(QStringLiteral("JSON config file is too large: ") + path);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (document.isEmpty() || !document.isObject()) {
        fail(QStringLiteral("Failed to create JSON config from file: %1 Error: %2").arg(path, parseError.errorString()));
        return;
    }
    channel.sendSetJsonConfig(document.object());
    armAnswerTimer(QStringLiteral("Unable to get response from service for JSON config request"));
}

void AdministratorRun::armAnswerTimer(const QString& failureText)
{
    answerTimeoutText = failureText;
    answerTimer.start(AnswerTimeoutMs);
}

void AdministratorRun::onDeviceVpnConfig(const QJsonObject& config, const std::optional<QString>& message)
{
    // The service keeps its old settings when it cannot store a change, and says so.
    if (message == answer::Failure) {
        fail(QStringLiteral("The service could not save the DeviceVPN config; it keeps: ")
             + QString::fromUtf8(compact(config)));
        return;
    }
    qCInfo(kavroAdministratorRun).noquote() << "DeviceVpn config:" << compact(config);
    if (--deviceVpnAnswersPending > 0)
        return;
    printDocument(config);
    succeed();
}

void AdministratorRun::onSetJsonConfigAnswer(const QString& text)
{
    // Anything but "OK" is a refusal: "Error" when it could not be stored, or the validation's
    // {"errors": [...]}.
    if (text != answer::Success) {
        fail(QStringLiteral("The service did not set the JSON config: ") + text);
        return;
    }
    qCInfo(kavroAdministratorRun) << "Setting JSON config:" << text;
    succeed();
}

void AdministratorRun::onResetJsonConfigAnswer(const QString& text)
{
    if (text != answer::Success) {
        fail(QStringLiteral("The service did not reset the JSON config: ") + text);
        return;
    }
    qCInfo(kavroAdministratorRun) << "Reseting JSON config:" << text;
    succeed();
}

void AdministratorRun::onPrintJsonConfigAnswer(const std::optional<QJsonObject>& document, const QString& text)
{
    if (!document) {
        // No stored document, or one that does not validate (after a reset, for example).
        if (text == answer::Failure) {
            fail(QStringLiteral("The service holds no valid JSON config"));
            return;
        }
        // A document sent as text is printed as the document it holds.
        const QJsonDocument parsed = QJsonDocument::fromJson(text.toUtf8());
        if (parsed.isObject()) {
            onPrintJsonConfigAnswer(parsed.object(), text);
            return;
        }
        qCInfo(kavroAdministratorRun).noquote() << "JSON config:" << text;
        std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
        succeed();
        return;
    }
    qCInfo(kavroAdministratorRun).noquote() << "JSON config:" << compact(*document);
    printDocument(*document);
    succeed();
}

void AdministratorRun::onControl(const QString& subject, const QString& value)
{
    // The service serves one client at a time and closes every other connection unheard.
    if (subject == clientchannel::subject::IsRunning)
        fail(QStringLiteral("The service is serving another client and did not take the request: ") + value);
}

void AdministratorRun::succeed()
{
    if (ended)
        return;
    ended = true;
    answerTimer.stop();
    emit finished(0);
}

void AdministratorRun::fail(const QString& text)
{
    if (ended)
        return;
    ended = true;
    answerTimer.stop();
    qCCritical(kavroAuthorization).noquote() << text;
    emit finished(1);
}

// libFuzzer target: one object a local client sent, as the service's connection dispatches it
// after the line framing. Each object gets exactly the answer its "message_type" or "type" calls
// for, and nothing else: the session's signal with the fields read as text (the authorization's
// login, password and host among them), a configuration reply, the restart request to a client
// of another version, or the "Wrong request" notice. The Device VPN profile of
// "devicevpn_config_set" is then read as the service reads it; a certificate named without a "/"
// is looked up in a private folder, and others are skipped, so that no input makes the target
// open the machine's files.
#include "AgentBuild.h"
#include "CertProfileInfo.h"
#include "ChannelMessages.h"
#include "ClientConnection.h"
#include "x509cert.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace clientchannel;

// LLVMFuzzerInitialize() writes this file, and checkDeviceProfile() expects a valid profile for
// this name alone.
constexpr char GoodCertificate[] = "device.pem";

// The Device VPN certificate's folder: one good certificate with its key, and an empty file.
QTemporaryDir& certificateFolder()
{
    // Created on the first call and kept until the process exits, so the files written at the
    // start serve all inputs.
    static QTemporaryDir folder;
    return folder;
}

void require(bool condition)
{
    // Unlike assert(), this also works in builds with NDEBUG, and libFuzzer reports the abort
    // together with the input that led to it.
    if (!condition)
        std::abort();
}

// What the dispatch did with one object.
struct Outcome {
    // The underscore keeps the name apart from Qt's `signals` macro.
    QStringList signals_;
    // Runs parallel to signals_: the entry at an index holds the arguments of the signal at the
    // same index.
    QList<QVariantList> arguments;
    QList<QJsonObject> replies;
};

// The objects the service wrote to the client's end.
QList<QJsonObject> readReplies(int fd)
{
    QByteArray bytes;
    char buffer[4096];
    // The client's end is non-blocking, so once everything is read the call returns -1 and the
    // loop ends. On a blocking descriptor it would wait forever, because the service's end is
    // still open at this point.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    QList<QJsonObject> replies;
    for (const QByteArray& line : bytes.split('\n')) {
        // The newline that ends the last message leaves an empty piece: "{}\n" splits into "{}"
        // and "".
        if (line.isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // Each line must be one whole JSON object; text that is cut short or run together fails
        // here.
        require(document.isObject());
        replies.append(document.object());
    }
    return replies;
}

// The request's number as the channel defines it: a JSON number, truncated, that fits an int.
std::optional<int> numberOf(const QJsonObject& object)
{
    const QJsonValue value = object.value(key::MessageType);
    if (!value.isDouble())
        return std::nullopt;
    // 2.9 counts as 2, while 3000000000 fits no int and gives no number. The range is tested on
    // the double, since converting a value outside it to int is undefined.
    const double truncated = std::trunc(value.toDouble());
    if (!(truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(truncated);
}

QString text(const QJsonObject& object, QLatin1String name)
{
    // A missing field, or one that is not text, reads as empty, so {"login": 5} is expected to
    // arrive as an empty login and not to be refused.
    return object.value(name).toString();
}

void requireOnlyReply(const Outcome& outcome, MessageType type, const QJsonValue& message)
{
    require(outcome.signals_.isEmpty() && outcome.replies.size() == 1);
    // The whole object is compared, so an additional key in the reply fails as well.
    require(outcome.replies.first() == QJsonObject({{key::MessageType, toInt(type)}, {key::Message, message}}));
}

void requireOnlySignal(const Outcome& outcome, const char* name, const QVariantList& arguments)
{
    // Comparing with a list of one name rules out a second signal, and it also ensures that
    // first() below has an element to read.
    require(outcome.replies.isEmpty() && outcome.signals_ == QStringList{QLatin1String(name)});
    require(outcome.arguments.first() == arguments);
}

// The profile as the service reads it from "devicevpn_config_set": the keys present replace the
// stored ones (here the defaults), and the certificate is loaded from the named file.
void checkDeviceProfile(const QJsonObject& request)
{
    QJsonObject change = request.value(key::DeviceVpnConfigObject).toObject();
    const QString certificate = change.value(QLatin1String("localCertificate")).toString();
    // A zero character would end the path early in a system call, so the name opened would differ
    // from the one checked here.
    if (certificate.contains(QLatin1Char('/')) || certificate.contains(QChar(0)))
        return; // only names inside the private folder
    // Replaced only when it is text. Otherwise the insertion would add a key the request lacks, or
    // turn a number into a path, and the comparison below would no longer test the input as given.
    if (change.value(QLatin1String("localCertificate")).isString())
        change.insert(QLatin1String("localCertificate"), certificateFolder().filePath(certificate));
    CertProfileInfo profile;
    profile.fromJson(change);
    const QJsonObject read = profile.toJson();
    static const QJsonObject defaults{{"localCertificate", QString()}, {"enabled", false}, {"host", QString()}};
    for (auto field = defaults.begin(); field != defaults.end(); ++field) {
        const QJsonValue given = change.value(field.key());
        // An absent key keeps its default. A present one is read by the default's type, and a
        // value of another type becomes false or empty: {"enabled": "yes"} gives false and
        // {"host": 5} gives "". The certificate is compared as the full path inserted above.
        const QJsonValue expected = !change.contains(field.key()) ? field.value()
            : field.value().isBool()                              ? QJsonValue(given.toBool(false))
                                                                  : QJsonValue(given.toString());
        require(read.value(field.key()) == expected);
    }
    // The loop has found the three known fields, so this size means that toJson() gives nothing
    // beyond them.
    require(read.size() == 3);
    // This uses the name as the request gave it, before the folder was put in front. A name with
    // no file behind it, the empty file and a missing name must all leave the profile invalid.
    require(profile.isValid() == (certificate == QLatin1String(GoodCertificate)));
}

} // namespace

// libFuzzer calls this once, before the first input. The application object is static because Qt
// needs it for as long as inputs are run.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    const QTemporaryDir& folder = certificateFolder();
    require(folder.isValid());
    X509Certificate(std::string("device.test"), 3600 * 24 * 30, X509Certificate::KeyType::Rsa)
        .saveToPemFile(folder.filePath(GoodCertificate).toStdString());
    // Gives inputs a name that does exist but holds no certificate, a different case from a file
    // that cannot be opened.
    QFile empty(folder.filePath(QStringLiteral("empty.pem")));
    require(empty.open(QIODevice::WriteOnly));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document.isObject())
        return 0; // the framing hands on objects only
    const QJsonObject request = document.object();

    int fds[2];
    // fds[0] becomes the service's end and fds[1] plays the client, whose descriptor is closed by
    // hand at the end.
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    // readReplies() depends on this to stop when no more data is waiting.
    require(::fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0);
    auto* socket = new QLocalSocket;
    require(socket->setSocketDescriptor(fds[0]));
    Outcome outcome;
    {
        ClientConnection connection(*socket, nullptr);
        // Appends to both lists together, which keeps their indexes matched.
        const auto record = [&outcome](const char* name, QVariantList arguments) {
            outcome.signals_.append(QLatin1String(name));
            outcome.arguments.append(std::move(arguments));
        };
        // A signal that is not connected here goes unnoticed by the checks for "nothing else", so
        // a new signal of ClientConnection needs its own line in this group.
        QObject::connect(&connection, &ClientConnection::localeChanged, [&](QString l) { record("localeChanged", {l}); });
        QObject::connect(&connection, &ClientConnection::deviceVpnConfigSet,
                         [&](QJsonObject c) { record("deviceVpnConfigSet", {c}); });
        QObject::connect(&connection, &ClientConnection::deviceVpnConfigGet,
                         [&](QJsonObject c) { record("deviceVpnConfigGet", {c}); });
        QObject::connect(&connection, &ClientConnection::authRequest,
                         [&](QString h, QString l, QString p) { record("authRequest", {h, l, p}); });
        QObject::connect(&connection, &ClientConnection::ssoAuthRequest,
                         [&](QString h, QString d) { record("ssoAuthRequest", {h, d}); });
        QObject::connect(&connection, &ClientConnection::ssoToken, [&](QString t) { record("ssoToken", {t}); });
        QObject::connect(&connection, &ClientConnection::confirm2FA, [&](QString c) { record("confirm2FA", {c}); });
        QObject::connect(&connection, &ClientConnection::unauthentication, [&] { record("unauthentication", {}); });
        QObject::connect(&connection, &ClientConnection::setCustomConfig,
                         [&](QJsonObject c) { record("setCustomConfig", {c}); });
        QObject::connect(&connection, &ClientConnection::resetCustomConfig, [&] { record("resetCustomConfig", {}); });
        QObject::connect(&connection, &ClientConnection::restartRequested, [&] { record("restartRequested", {}); });

        // The direct call finishes the dispatch before it returns, so the signals are already
        // recorded without an event loop. The slot is found by name at run time; if it were
        // renamed, the call would return false and stop the target.
        require(QMetaObject::invokeMethod(&connection, "onClientSocketMessage", Qt::DirectConnection,
                                          Q_ARG(QJsonObject, request)));
        // No event loop runs to send what the socket has buffered, so without the flush the
        // replies could be missing when they are read.
        connection.flush();
        outcome.replies = readReplies(fds[1]);
        // Both ends belong to this process, so the answer depends on the account the target runs
        // under, and the checks have to allow for either case.
        const bool administrator = connection.socketPeerRunsAsAdminGroup();

        const QJsonValue typeValue = request.value(key::Type);
        // A numeric "message_type" takes precedence over "type", even when it fits no int. With
        // 3000000000 there is neither a number nor a type, and the request must end in the last
        // branch as a wrong one.
        const QString type = typeValue.isString() && !request.value(key::MessageType).isDouble() ? typeValue.toString()
                                                                                                 : QString();
        const std::optional<int> number = numberOf(request);
        // For a client without administrator rights, the expected result is silence: neither a
        // signal nor a reply, not even a refusal.
        const auto administratorOnly = [&](auto check) {
            if (administrator)
                check();
            else
                require(outcome.signals_.isEmpty() && outcome.replies.isEmpty());
        };
        // An empty optional equals no number, so requests without a usable number pass over these
        // four comparisons.
        if (number == toInt(MessageType::SetJsonConfig)) {
            administratorOnly([&] {
                // Nobody stores the configuration here, so a valid one is answered "Error".
                require(outcome.replies.size() == 1);
                const std::optional<Numbered> reply = Numbered::fromJson(outcome.replies.first());
                require(reply && reply->type == MessageType::SetJsonConfigResponse && reply->value.isString());
                // "Error" means that the configuration passed validation and was announced by
                // setCustomConfig. A reply listing errors means that it was rejected, and then no
                // signal may have been sent.
                const bool stored = reply->value.toString() == QLatin1String("Error");
                require(stored || reply->value.toString().startsWith(QLatin1String("{\"errors\": [")));
                require(outcome.signals_ == (stored ? QStringList{"setCustomConfig"} : QStringList()));
            });
        } else if (number == toInt(MessageType::ResetJsonConfig)) {
            administratorOnly([&] { requireOnlySignal(outcome, "resetCustomConfig", {}); });
        } else if (number == toInt(MessageType::GetJsonConfig)) {
            // Reading the configuration, here and in the next branch, is expected to work without
            // administrator rights, unlike setting or resetting it.
            requireOnlyReply(outcome, MessageType::GetJsonConfigResponse, QStringLiteral("{\"default_config\": true}"));
        } else if (number == toInt(MessageType::PrintJsonConfig)) {
            requireOnlyReply(outcome, MessageType::PrintJsonConfigResponse, QStringLiteral("Error"));
        } else if (!number && type == type::Authorize) {
            // The signal's order is host, login, password, and the recorded arguments are compared
            // in that order.
            requireOnlySignal(outcome, "authRequest",
                              {text(request, key::UtmHost), text(request, key::Login), text(request, key::Password)});
        } else if (!number && type == type::SsoAuthorize) {
            requireOnlySignal(outcome, "ssoAuthRequest", {text(request, key::UtmHost), text(request, key::DcDomain)});
        } else if (!number && type == type::SsoToken) {
            requireOnlySignal(outcome, "ssoToken", {text(request, key::Token)});
        } else if (!number && type == type::TwoFactorCode) {
            requireOnlySignal(outcome, "confirm2FA", {text(request, key::TwoFactorCode)});
        } else if (!number && type == type::Unauthorize) {
            requireOnlySignal(outcome, "unauthentication", {});
        } else if (!number && type == type::ClientLocale) {
            requireOnlySignal(outcome, "localeChanged", {text(request, key::Locale)});
        } else if (!number && type == type::DeviceVpnConfigSet) {
            administratorOnly([&] {
                // The signal carries the whole request; checkDeviceProfile() takes the nested
                // configuration object out of it.
                requireOnlySignal(outcome, "deviceVpnConfigSet", {request});
                checkDeviceProfile(request);
            });
        } else if (!number && type == type::DeviceVpnConfigGet) {
            administratorOnly([&] { requireOnlySignal(outcome, "deviceVpnConfigGet", {request}); });
        } else if (!number && type == type::ClientVersion) {
            const QString version = QStringLiteral("%1.%2.%3.0")
                                        .arg(request.value(key::VersionMajor).toInt())
                                        .arg(request.value(key::VersionMinor).toInt())
                                        .arg(request.value(key::VersionPatch).toInt());
            const bool same = text(request, key::CompanyName) == QLatin1String(KAVRO_SETTINGS_ORGANIZATION)
                && version == QLatin1String(KAVRO_AGENT_VERSION);
            require(outcome.signals_.isEmpty());
            // A client of the same organisation and version gets no answer. A difference in either
            // one brings exactly one command message, with an empty array as its command.
            require(outcome.replies
                    == (same ? QList<QJsonObject>()
                             : QList<QJsonObject>{{{key::MessageType, toInt(MessageType::ClientCommand)},
                                                   {key::ClientCommand, QJsonArray()}}}));
        } else {
            // Unknown numbers, unknown types and objects with neither end up here, and must
            // produce one notice and no signal.
            require(outcome.signals_.isEmpty() && outcome.replies.size() == 1);
            const std::optional<Notice> notice = Notice::fromJson(outcome.replies.first());
            require(notice && notice->level == 2 && notice->message == QLatin1String("Wrong request"));
        }
    }
    ::close(fds[1]);
    return 0;
}

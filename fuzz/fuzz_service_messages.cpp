// libFuzzer target: one object the service sent, as the tray client reads it after the line
// framing. The channel's parsers read each message back from what they build of it, and take an
// object only of their own type; the client's channel turns the object into at most one signal,
// whose fields are the ones those parsers read.
#include "ChannelMessages.h"
#include "ServiceChannel.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <cstdlib>

namespace {

using namespace clientchannel;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// A parser takes only objects of its own type (of those, the client drops one whose keys have the
// wrong kind) and reads what it builds as it was built.
template <typename Message>
std::optional<Message> parsedAgain(const QJsonObject& object, std::optional<QLatin1String> type)
{
    const std::optional<Message> message = Message::fromJson(object);
    if (type)
        require(!message || object.value(key::Type).toString() == *type);
    if (message) {
        const QJsonObject built = message->toJson();
        const std::optional<Message> again = Message::fromJson(built);
        require(again && again->toJson() == built);
    }
    return message;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document.isObject())
        return 0; // the framing hands on objects only
    const QJsonObject object = document.object();

    const auto authState = parsedAgain<AuthState>(object, type::AuthState);
    const auto stateText = parsedAgain<UpdateAuthState>(object, type::UpdateAuthState);
    const auto server = parsedAgain<AuthServer>(object, type::AuthServer);
    const auto token = parsedAgain<TokenRequest>(object, type::SsoGenToken);
    const auto device = parsedAgain<DeviceState>(object, type::DeviceState);
    const auto notice = parsedAgain<Notice>(object, type::Notice);
    const auto control = parsedAgain<Control>(object, type::Control);
    const auto numbered = parsedAgain<Numbered>(object, std::nullopt);
    require(numbered.has_value() == object.value(key::MessageType).isDouble());

    ServiceChannel channel;
    int emitted = 0;
    bool typed = false;
    const auto typedSignal = [&] {
        ++emitted;
        typed = true;
    };
    QObject::connect(&channel, &ServiceChannel::authStateReceived, [&](States, const QString& message, int, bool permanent) {
        typedSignal();
        require(authState && message == authState->message && permanent == authState->permanent);
    });
    QObject::connect(&channel, &ServiceChannel::authStateTextReceived, [&](States, const QString& message) {
        typedSignal();
        require(stateText && message == stateText->message);
    });
    QObject::connect(&channel, &ServiceChannel::deviceVpnStateReceived,
                     [&](std::optional<int> state, std::optional<QString> message) {
                         typedSignal();
                         require(device && (!state || *state == device->state)
                                 && (!message || *message == device->message));
                     });
    QObject::connect(&channel, &ServiceChannel::authServerReceived, [&](const QString& host) {
        typedSignal();
        require(server && host == server->server);
    });
    QObject::connect(&channel, &ServiceChannel::serviceMessageReceived, [&](int level, const QString& text) {
        typedSignal();
        require(notice && level == notice->level && text == notice->message);
    });
    QObject::connect(&channel, &ServiceChannel::ssoTokenRequested, [&](const QString& domain, const QString& access) {
        typedSignal();
        require(token && domain == token->utmDomain && access == token->accessToken);
    });
    QObject::connect(&channel, &ServiceChannel::controlReceived,
                     [&](const QString& subject, const QString& value, const QJsonObject& payload) {
                         typedSignal();
                         require(control && subject == control->subject && value == control->value
                                 && payload == control->payload);
                     });

    // Numbered events carry the value under the key of their number.
    const auto numberedSignal = [&](MessageType type) {
        ++emitted;
        require(numbered && numbered->type == type);
    };
    QObject::connect(&channel, &ServiceChannel::wgStatisticsReceived, [&](const QJsonObject& statistics) {
        numberedSignal(MessageType::WgStatistics);
        require(statistics == numbered->value.toObject());
    });
    QObject::connect(&channel, &ServiceChannel::deviceVpnConfigReceived,
                     [&](const QJsonObject& config, std::optional<QString> message) {
                         numberedSignal(MessageType::DeviceVpnConfig);
                         require(config == numbered->value.toObject());
                         require(message.has_value() == object.contains(key::Message));
                     });
    QObject::connect(&channel, &ServiceChannel::clientCommandReceived, [&](const QJsonArray& commands) {
        numberedSignal(MessageType::ClientCommand);
        require(commands == numbered->value.toArray());
    });
    QObject::connect(&channel, &ServiceChannel::deviceVpnEnabledReceived, [&](bool enabled) {
        numberedSignal(MessageType::DeviceVpnEnabled);
        require(enabled == numbered->value.toBool(false));
    });
    QObject::connect(&channel, &ServiceChannel::jsonConfigReceived, [&](const QByteArray& document) {
        numberedSignal(MessageType::GetJsonConfigResponse);
        // An object is the document itself; any other value is the document as text.
        if (numbered->value.isObject())
            require(QJsonDocument::fromJson(document).object() == numbered->value.toObject());
        else
            require(document == numbered->value.toString().toUtf8());
    });
    QObject::connect(&channel, &ServiceChannel::setJsonConfigAnswered, [&](const QString& answer) {
        numberedSignal(MessageType::SetJsonConfigResponse);
        require(answer == numbered->value.toString());
    });
    QObject::connect(&channel, &ServiceChannel::resetJsonConfigAnswered, [&](const QString& answer) {
        numberedSignal(MessageType::ResetJsonConfigResponse);
        require(answer == numbered->value.toString());
    });
    QObject::connect(&channel, &ServiceChannel::printJsonConfigAnswered,
                     [&](std::optional<QJsonObject> document, const QString& answer) {
                         numberedSignal(MessageType::PrintJsonConfigResponse);
                         require(document.has_value() == numbered->value.isObject());
                         require(document ? *document == numbered->value.toObject()
                                          : answer == numbered->value.toString());
                     });

    channel.onMessage(object);
    require(emitted <= 1);
    // A message with a number is never read by its type as well.
    if (typed)
        require(object.value(key::MessageType).toInt() == 0);
    return 0;
}

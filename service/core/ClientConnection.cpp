/*
 * Serves one desktop client over a local socket. An incoming JSON request is looked up in a table
 * that says who may make it; its handler then either emits a signal for the rest of the service or
 * answers from the held configuration. Session events come in through the send slots, which wrap
 * them in channel messages and pass them to one common send method that falls silent once the
 * service is ending. Storing a configuration is a round trip: the signal goes out, the reload
 * comes back through a slot, and a shared flag tells the waiting handler whether it happened.
 */
#include "ClientConnection.h"

#include "AgentBuild.h"
#include "ChannelMessages.h"
#include "OsSpecific.h"
#include "TLocalSocket.h"

#include <QJsonDocument>
#include <QTimer>
#include <cmath>
#include <poll.h>
#include <limits>

// QtDebugMsg is the lowest level the category lets through by default, so debug lines appear
// unless logging rules turn them off.
Q_LOGGING_CATEGORY(kavroClientConnection, "kavroClientConnection", QtDebugMsg)

namespace {

// Together with programVersion this is what a client must report in checkClientVersion; a
// difference in either one makes the service send it a restart command.
const QString companyName = QStringLiteral(KAVRO_SETTINGS_ORGANIZATION);
const QString programVersion = QStringLiteral(KAVRO_AGENT_VERSION);
// This is JSON text inside a string, so the client receives a string value here and not a nested
// object.
const QString defaultConfigReply = QStringLiteral("{\"default_config\": true}");

// How long a reply written right before the process ends or a socket is dropped may take.
constexpr int flushTimeoutMs = 2000;
// A refused connection stays open this long for its client to read the refusal, and at most this
// many at once: a flood of connections is closed at once, as before.
constexpr int refusalLingerMs = 2000;
constexpr int maxLingeringRefusals = 16;
// Counts the refused connections now lingering, across every ClientConnection of the process. It
// goes up in sendDenySecondSession and down when the lingering wrapper is destroyed, so the two
// must stay paired or the limit drifts. It is a plain int, which suits use from one thread only.
int lingeringRefusals = 0;

// Builds a message told apart by its number, the counterpart of the rows in onClientSocketMessage
// that are matched by number.
QJsonObject numbered(MessageType type, const QJsonValue& value)
{
    return clientchannel::Numbered{type, value}.toJson();
}

QJsonObject controlObject(QLatin1String subject, const QString& value, const QJsonObject& payload = {})
{
    return clientchannel::Control{subject, value, payload}.toJson();
}

// Who may make a request.
enum class Permission { Anyone, Administrator };

} // namespace

// The same socket is held twice: the wrapper frames and parses messages, while the raw pointer
// gives direct access to the write buffer, state and descriptor that flush and peerHasClosed need.
// Inside the body the parameter hides the member, hence this->socket.
ClientConnection::ClientConnection(QLocalSocket& socket, SharedPointerConfig configuration)
    : rawSocket(&socket)
    , socket(std::make_unique<TLocalSocket>(&socket))
    , configuration(std::move(configuration))
{
    qCDebug(kavroClientConnection) << "ClientConnection";
    connect(this->socket.get(), &TLocalSocket::disconnected, this, [this] {
        qCDebug(kavroClientConnection) << "client disconnected, socket:" << rawSocket;
        emit disconnected();
    });
    // The error signal is emitted whether or not the warning is logged, so holding back log lines
    // never hides an error from the service.
    connect(this->socket.get(), &TLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError code) {
        if (mayLogWarning())
            qCWarning(kavroClientConnection) << "socket error" << code << this->socket->errorString();
        emit errorOccurred();
    });
    connect(this->socket.get(), &TLocalSocket::newMessage, this, &ClientConnection::onClientSocketMessage);
}

ClientConnection::~ClientConnection()
{
    // The socket may still report while it closes; nobody listens any more.
    socket->disconnect(this);
}

// The messages to this client pass through here, which makes the one check below enough to silence
// them all at shutdown. The refusal in sendDenySecondSession goes to another socket and does not
// take this path.
void ClientConnection::sendMessage(const QJsonObject& object)
{
    if (serviceEnding)
        return;
    socket->sendMessage(object);
}

void ClientConnection::onServiceEnding()
{
    // Nothing here sets this back to false, so the connection stays mute from now on.
    serviceEnding = true;
}

void ClientConnection::flush()
{
    // The time limit applies to each wait, not to the whole loop: a peer that keeps reading slowly
    // can hold the caller longer than 2000 ms, while one that takes nothing ends the loop after a
    // single wait. An error or a closed socket also makes the wait return false, so the loop
    // cannot spin.
    while (rawSocket->bytesToWrite() > 0 && rawSocket->waitForBytesWritten(flushTimeoutMs)) {
    }
}

bool ClientConnection::peerHasClosed() const
{
    // Needed before the poll: a socket Qt has already closed has descriptor -1, and poll ignores
    // negative descriptors, so it would report no event and the peer would seem to be there still.
    if (rawSocket->state() != QLocalSocket::ConnectedState)
        return true;
    // Only POLLRDHUP, the peer closing its writing end, has to be asked for; the kernel reports
    // POLLHUP, POLLERR and POLLNVAL unasked. The zero time-out makes this a glance that never
    // blocks. If poll itself fails it returns -1, and the peer counts as still connected.
    pollfd descriptor{static_cast<int>(rawSocket->socketDescriptor()), POLLRDHUP, 0};
    return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Each call moves the limiter on, so ask only when there is a warning ready to log, and ask once
// for it.
bool ClientConnection::mayLogWarning()
{
    switch (warnings.next()) {
    case WarningLimit::Verdict::Log:
        return true;
    case WarningLimit::Verdict::AnnounceSuppression:
        qCWarning(kavroClientConnection) << "Too many warnings from this client; further ones are not logged for a while";
        // The announcement takes the place of the caller's own warning, so the caller must stay
        // quiet too.
        return false;
    case WarningLimit::Verdict::Drop:
        break;
    }
    return false;
}

bool ClientConnection::socketPeerRunsAsAdminGroup() const
{
    try {
        return os_specific::socketPeerRunsAsAdminGroup(static_cast<int>(socket->socketDescriptor()));
    } catch (const std::exception& e) {
        qCWarning(kavroClientConnection) << "Can't check the client's credentials:" << e.what();
        // Credentials that cannot be read count as not being an administrator, so a failed check
        // refuses the request and does not let it through.
        return false;
    }
}

void ClientConnection::sendShowClientMessage()
{
    qCDebug(kavroClientConnection) << "sendShowClientMessage";
    sendMessage(controlObject(clientchannel::subject::IsVisible, clientchannel::controlvalue::Show));
}

void ClientConnection::sendDenySecondSession(QLocalSocket& refused)
{
    qCDebug(kavroClientConnection) << "sendDenySecondSession";
    sendShowClientMessage();
    // Created without a parent because its life is decided further down: deleted on the spot when
    // the limit is reached, otherwise handed to this connection.
    auto* temporary = new TLocalSocket(&refused);
    temporary->sendMessage(controlObject(clientchannel::subject::IsRunning, tr("Application is already running")));
    // Deliver the refusal before the connection goes away with the wrapper.
    while (refused.bytesToWrite() > 0 && refused.waitForBytesWritten(flushTimeoutMs)) {
    }
    // With 16 refusals already waiting, the next one is closed right after the flush above and is
    // never counted, so the counter must not be touched on this path.
    if (lingeringRefusals >= maxLingeringRefusals) {
        temporary->disconnectFromServer();
        delete temporary;
        return;
    }
    // Closed at once, the refused client's own first request can fail to write before it has
    // read the refusal, and that client then reports that it could not connect at all. So the
    // connection stays open, its requests unanswered, until the client closes it or the linger
    // time passes; it goes with this connection too.
    ++lingeringRefusals;
    temporary->setParent(this);
    // Connected without a context object on purpose of lifetime: QObject's destructor drops
    // connections to the dying object before it deletes its children. Were this connection the
    // context, wrappers dying along with it would never be subtracted, and the count would stay
    // too high for later connections.
    connect(temporary, &QObject::destroyed, [] { --lingeringRefusals; });
    connect(temporary, &TLocalSocket::disconnected, temporary, &QObject::deleteLater);
    connect(temporary, &TLocalSocket::errorOccurred, temporary, &QObject::deleteLater);
    // Whichever comes first of disconnect, error and time-out deletes the wrapper. The timer has
    // the wrapper as its context, so it does nothing if the wrapper is already gone, and repeated
    // deleteLater calls on one object are harmless.
    QTimer::singleShot(refusalLingerMs, temporary, &QObject::deleteLater);
}

void ClientConnection::sendUtmAddress(QString utmAddress)
{
    qCDebug(kavroClientConnection) << "UTM address from settings:" << utmAddress;
    // An empty address means there is nothing to tell, so the client gets no message and not an
    // empty value.
    if (utmAddress.isEmpty())
        return;
    sendMessage(controlObject(clientchannel::subject::UtmAddress, utmAddress));
}

void ClientConnection::sendClientState(States state, QString message, qint64 timeout, bool permanent)
{
    qCDebug(kavroClientConnection) << "sendClientState";
    // The state crosses the channel as its plain enum number, so renumbering States changes what
    // clients are told.
    sendMessage(clientchannel::AuthState{static_cast<int>(state), message, timeout, permanent}.toJson());
}

void ClientConnection::sendRequestToken(QString utmDomain, QString accessToken)
{
    qCDebug(kavroClientConnection) << "sendRequestToken";
    sendMessage(clientchannel::TokenRequest{utmDomain, accessToken}.toJson());
}

void ClientConnection::sendCurrentAuthServer(QString server)
{
    qCDebug(kavroClientConnection) << "sendCurrentAuthServer";
    sendMessage(clientchannel::AuthServer{server}.toJson());
}

void ClientConnection::sendWgStatistics(QJsonObject object)
{
    sendMessage(object);
}

void ClientConnection::sendRequested2FACode(QString message)
{
    qCDebug(kavroClientConnection) << "sendRequested2FACode";
    sendMessage(controlObject(clientchannel::subject::TwoFactorRequired, clientchannel::controlvalue::SecondFactorInitial,
                              {{clientchannel::key::Message, message}}));
}

void ClientConnection::sendFailed2FAWaiting()
{
    qCDebug(kavroClientConnection) << "sendFailed2FAWaiting";
    sendMessage(controlObject(clientchannel::subject::TwoFactorRequired, clientchannel::controlvalue::SecondFactorFailed));
}

void ClientConnection::sendWelcomeUrlReceived(QString welcomeUrl)
{
    qCDebug(kavroClientConnection) << "sendWelcomeUrlReceived";
    sendMessage(controlObject(clientchannel::subject::WelcomeUrl, welcomeUrl));
}

void ClientConnection::sendDeviceVpnEnabled(bool enabled)
{
    qCDebug(kavroClientConnection).noquote() << "Send to client DeviceVPN enabled info: " + QString(enabled ? "true" : "false");
    sendMessage(numbered(MessageType::DeviceVpnEnabled, enabled));
}

// The client gets both the state's number and a ready translated sentence. For example, Error with
// the message "timeout" becomes "Error connecting Kavro Device VPN. timeout".
void ClientConnection::sendDeviceVpnState(DeviceVpnStates state, QString message)
{
    qCDebug(kavroClientConnection) << "sendDeviceVpnState";
    QString text;
    // There is no default case, so a state added to the enum needs its own text here; without one
    // the sentence stays empty and the message has no place marker to go into.
    switch (state) {
    case DeviceVpnStates::Unauthorized:
        text = tr("Kavro Device VPN disconnected. %1");
        break;
    case DeviceVpnStates::Error:
        text = tr("Error connecting Kavro Device VPN. %1");
        break;
    case DeviceVpnStates::Authorized:
        text = tr("Kavro Device VPN connected. %1");
        break;
    case DeviceVpnStates::Processing:
        text = tr("Kavro Device VPN connecting. %1");
        break;
    }
    sendMessage(clientchannel::DeviceState{static_cast<int>(state), text.arg(message)}.toJson());
}

void ClientConnection::sendDeviceVpnCurrentAuthServer(QString server)
{
    qCDebug(kavroClientConnection) << "sendDeviceVpnCurrentAuthServer";
    sendMessage(clientchannel::AuthServer{server}.toJson());
}

void ClientConnection::sendWrongRequestMessage()
{
    qCDebug(kavroClientConnection) << "sendWrongRequestMessage";
    sendMessage(clientchannel::Notice{2, tr("Wrong request")}.toJson());
}

void ClientConnection::sendDnsRestoreFailure()
{
    qCDebug(kavroClientConnection) << "sendDnsRestoreFailure";
    sendMessage(clientchannel::Notice{static_cast<int>(Levels::Error),
                                      tr("Unable to restore DNS servers. This is tried again at the next connection "
                                         "and at the next start of the service.")}
                    .toJson());
}

void ClientConnection::sendUpdateClientState(States state, QString message)
{
    qCDebug(kavroClientConnection) << "sendUpdateClientState";
    sendMessage(clientchannel::UpdateAuthState{static_cast<int>(state), message}.toJson());
}

void ClientConnection::sendRestartClientMessage(QJsonArray arguments)
{
    qCDebug(kavroClientConnection) << "sendRestartClientMessage";
    sendMessage(numbered(MessageType::ClientCommand, arguments));
}

void ClientConnection::sendDeviceVpnConfig(QJsonObject config)
{
    qCDebug(kavroClientConnection) << "DeviceVPN configuration has been sent to the client:" << config;
    sendMessage(clientchannel::DeviceVpnConfigReply{config, std::nullopt}.toJson());
}

void ClientConnection::sendDeviceVpnConfigError(QJsonObject config)
{
    sendMessage(clientchannel::DeviceVpnConfigReply{config, QString(clientchannel::answer::Failure)}.toJson());
}

// Does two jobs: it replaces the configuration that the get and print requests answer from, and it
// raises the flag processSetJsonConfigAndResponse looks at when its signal returns.
void ClientConnection::onCustomConfigChanged(SharedPointerConfig config)
{
    qCDebug(kavroClientConnection) << "onCustomConfigChanged";
    configuration = std::move(config);
    configurationReloaded = true;
}

void ClientConnection::onCustomConfigReset(bool succesfull)
{
    qCDebug(kavroClientConnection) << "onCustomConfigReset";
    if (!succesfull) {
        sendMessage(numbered(MessageType::ResetJsonConfigResponse, clientchannel::answer::Failure));
        return;
    }
    sendMessage(numbered(MessageType::ResetJsonConfigResponse, clientchannel::answer::Success));
    qCDebug(kavroClientConnection) << "Custom config reseted. Restarting Service.";
    // The order matters: the answer is only queued by sendMessage, and the restart may end the
    // process before the event loop writes it, so it is pushed out before the signal is emitted.
    flush();
    emit restartRequested();
}

std::optional<int> ClientConnection::requestMessageType(const QJsonObject& request)
{
    const QJsonValue value = request.value(clientchannel::key::MessageType);
    if (!value.isDouble())
        return std::nullopt;
    const double truncated = std::trunc(value.toDouble());
    // The range is tested while the value is still a double, because converting one that does not
    // fit an int is undefined behaviour. So 7.9 gives 7 and -0.5 gives 0, while 3000000000 gives
    // no number at all.
    if (!std::isfinite(truncated) || truncated < std::numeric_limits<int>::min()
        || truncated > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(truncated);
}

void ClientConnection::onClientSocketMessage(QJsonObject object)
{
    qCDebug(kavroClientConnection) << "onClientSocketMessage";
    using namespace clientchannel;
    using Handler = void (*)(ClientConnection&, const QJsonObject&);
    // Every request the service serves: told by its "message_type" number (tested first) or its
    // "type", who may make it, the operation named when it is refused, and its handling.
    struct Request {
        // A row fills in either the number or the type. An empty number or an empty type marks the
        // other way of matching, and the search below relies on that.
        std::optional<MessageType> number;
        QLatin1String type;
        Permission permission;
        const char* operation;
        Handler handle;
    };
    // Built once, on the first message. The handlers capture nothing, which lets them convert to
    // plain function pointers; the connection is therefore passed in as an argument. To serve a
    // new request, add a row with the narrowest permission that works.
    static const Request requests[] = {
        {MessageType::SetJsonConfig, {}, Permission::Administrator, "processSetJsonConfigAndResponse",
         [](ClientConnection& c, const QJsonObject& r) { c.processSetJsonConfigAndResponse(r); }},
        {MessageType::ResetJsonConfig, {}, Permission::Administrator, "processResetJsonConfigAndResponse",
         [](ClientConnection& c, const QJsonObject&) { c.processResetJsonConfigAndResponse(); }},
        {MessageType::GetJsonConfig, {}, Permission::Anyone, "sendProcessGetJsonConfigResponse",
         [](ClientConnection& c, const QJsonObject&) { c.sendProcessGetJsonConfigResponse(); }},
        {MessageType::PrintJsonConfig, {}, Permission::Anyone, "sendPrintJsonConfigResponse",
         [](ClientConnection& c, const QJsonObject&) { c.sendPrintJsonConfigResponse(); }},
        {{}, type::Authorize, Permission::Anyone, "authRequest",
         [](ClientConnection& c, const QJsonObject& r) {
             const AuthorizeRequest request = *AuthorizeRequest::fromJson(r);
             emit c.authRequest(request.utmHost, request.login, request.password);
         }},
        {{}, type::SsoAuthorize, Permission::Anyone, "ssoAuthRequest",
         [](ClientConnection& c, const QJsonObject& r) {
             const SsoAuthorizeRequest request = *SsoAuthorizeRequest::fromJson(r);
             emit c.ssoAuthRequest(request.utmHost, request.dcDomain);
         }},
        {{}, type::SsoToken, Permission::Anyone, "ssoToken",
         [](ClientConnection& c, const QJsonObject& r) { emit c.ssoToken(SsoTokenRequest::fromJson(r)->token); }},
        {{}, type::TwoFactorCode, Permission::Anyone, "confirm2FA",
         [](ClientConnection& c, const QJsonObject& r) { emit c.confirm2FA(TwoFactorCodeRequest::fromJson(r)->code); }},
        {{}, type::Unauthorize, Permission::Anyone, "unauthentication",
         [](ClientConnection& c, const QJsonObject&) { emit c.unauthentication(); }},
        {{}, type::ClientLocale, Permission::Anyone, "localeChanged",
         [](ClientConnection& c, const QJsonObject& r) { emit c.localeChanged(ClientLocaleRequest::fromJson(r)->locale); }},
        {{}, type::DeviceVpnConfigSet, Permission::Administrator, "onDeviceVpnConfigSet",
         [](ClientConnection& c, const QJsonObject& r) { emit c.deviceVpnConfigSet(r); }},
        {{}, type::DeviceVpnConfigGet, Permission::Administrator, "onDeviceVpnConfigGet",
         [](ClientConnection& c, const QJsonObject& r) { emit c.deviceVpnConfigGet(r); }},
        {{}, type::ClientVersion, Permission::Anyone, "checkClientVersion",
         [](ClientConnection& c, const QJsonObject& r) { c.checkClientVersion(r); }},
    };

    const std::optional<int> number = requestMessageType(object);
    const QJsonValue type = object.value(key::Type);
    const Request* found = nullptr;
    for (const Request& request : requests) {
        // A usable number is compared with numbered rows alone, even if the request also has a
        // type. The type counts only when "message_type" is missing or not numeric. A numeric one
        // that does not fit an int, such as 3000000000, matches neither way and is answered as a
        // wrong request.
        const bool matches = number ? request.number && toInt(*request.number) == *number
                                    : !object.value(key::MessageType).isDouble() && type.isString()
                                          && request.type.size() > 0 && type.toString() == request.type;
        if (matches) {
            found = &request;
            break;
        }
    }
    if (!found) {
        sendWrongRequestMessage();
        return;
    }
    // The peer is checked again for each administrator request, not once per connection, and
    // before the handler runs, so handlers need no check of their own.
    if (found->permission == Permission::Administrator && !socketPeerRunsAsAdminGroup()) {
        // Refused without a reply: the client's own answer time-out applies.
        if (mayLogWarning())
            qCCritical(kavroClientConnection).noquote()
                << QLatin1String(found->operation) + QLatin1String(" error. client must run as administrator group.");
        return;
    }
    found->handle(*this, object);
}

void ClientConnection::checkClientVersion(QJsonObject object)
{
    qCDebug(kavroClientConnection).noquote() << "Client version is:"
                                             << QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // A request that cannot be parsed is replaced by a default one and goes through the same
    // comparison, so there is no separate error reply.
    const clientchannel::ClientVersionRequest request =
        clientchannel::ClientVersionRequest::fromJson(object).value_or(clientchannel::ClientVersionRequest{});
    if (request.companyName == companyName && request.version() == programVersion)
        return;
    sendRestartClientMessage(QJsonArray());
}

void ClientConnection::processSetJsonConfigAndResponse(QJsonObject jObject)
{
    qCDebug(kavroClientConnection) << "processSetJsonConfigAndResponse";
    const QJsonObject document = clientchannel::Numbered::fromJson(jObject)->value.toObject();
    const QString text = QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
    // Validation comes before anything is emitted, so a document with errors never reaches storage
    // and the configuration in force stays as it was.
    const CustomConfig::Config candidate(text, CustomConfig::ValidationType::FullValidation);
    if (!candidate.errors.isEmpty()) {
        // The error entries are joined as they stand: two entries a and b give {"errors": [a,b]}.
        // The result is sent as a string value.
        const QString reply = QStringLiteral("{\"errors\": [%1]}").arg(candidate.errors.join(QLatin1Char(',')));
        sendMessage(numbered(MessageType::SetJsonConfigResponse, reply));
        return;
    }
    // Cleared first, or a reload from an earlier change would make this store look successful.
    configurationReloaded = false;
    // This relies on a direct connection: the store and the resulting call to
    // onCustomConfigChanged must finish before emit returns. With a queued connection the flag
    // would still be false on the next line, and the client would be told of a failure.
    emit setCustomConfig(candidate.toJson(CustomConfig::JsonConfig::JsonReplacementOption::NoReplacement));
    // The service reloads only what it stored, so no reload means the store failed.
    const QLatin1String reply = configurationReloaded ? clientchannel::answer::Success : clientchannel::answer::Failure;
    sendMessage(numbered(MessageType::SetJsonConfigResponse, reply));
}

void ClientConnection::processResetJsonConfigAndResponse()
{
    qCDebug(kavroClientConnection) << "processResetJsonConfigAndResponse";
    // No answer is sent here; it follows from onCustomConfigReset, once the service reports how
    // the reset went.
    emit resetCustomConfig();
}

bool ClientConnection::hasUsableConfiguration() const
{
    // The pointer is tested first because the configuration may be null; one that was loaded with
    // errors counts as absent too.
    return configuration && configuration->errors.isEmpty();
}

void ClientConnection::sendProcessGetJsonConfigResponse()
{
    qCDebug(kavroClientConnection) << "sendProcessGetJsonConfigResponse";
    if (!hasUsableConfiguration()) {
        sendMessage(numbered(MessageType::GetJsonConfigResponse, defaultConfigReply));
        return;
    }
    // Uses the environment replacement option, unlike the print request below, so the two replies
    // can differ for the same configuration.
    sendMessage(numbered(MessageType::GetJsonConfigResponse,
        configuration->toJson(CustomConfig::JsonConfig::JsonReplacementOption::EnvReplacement)));
}

void ClientConnection::sendPrintJsonConfigResponse()
{
    qCDebug(kavroClientConnection) << "sendPrintJsonConfigResponse";
    // Here a missing or faulty configuration is answered with the failure marker, whereas the get
    // request reports the default configuration in that case.
    if (!hasUsableConfiguration()) {
        sendMessage(numbered(MessageType::PrintJsonConfigResponse, clientchannel::answer::Failure));
        return;
    }
    sendMessage(numbered(MessageType::PrintJsonConfigResponse,
        configuration->toJson(CustomConfig::JsonConfig::JsonReplacementOption::NoReplacement)));
}

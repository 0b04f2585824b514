/*
 * Runs the message exchange of one authorization as a state machine: version announcement, update
 * check, credentials or single sign-on steps, a second factor if asked for, then the tunnel's
 * messages. JSON objects enter through `handle`, which picks a handler by message type and current
 * state; replies leave as `outgoing` and results as the other signals. State changes come before
 * the signals that depend on them, because a directly connected receiver may call back, `stop`
 * included, before the emit returns. The kind of authorization must be chosen before the update
 * check is answered, since that answer triggers the request.
 */
#include "UtmDialogue.h"

#include "AgentBuild.h"
#include "ControlChannelNames.h"
#include "LogRedaction.h"
#include "UtmLog.h"
#include "UpdateLocation.h"
#include "UtmRetry.h"

#include <QCoreApplication>
#include <QVersionNumber>

#include <algorithm>

namespace {

const QString InvalidStateText = QStringLiteral("Invalid State.");
const QString UndefinedAuthTypeText = QStringLiteral("Undefined Authorization type, internal error.");
const QString InvalidUpdateLocationText = QStringLiteral("The UTM named an invalid agent update location");
constexpr qsizetype MaxShownHostName = 253;

// The user reads these as the authorization's own texts.
QString translated(const char* text)
{
    // The first argument is the translation context. The texts are looked up under it and not
    // under this class's name, so changing it or the wording of a text leaves that text
    // untranslated.
    return QCoreApplication::translate("UTMAuthorization", text);
}

// A missing or non-string "type" gives an empty string, which matches no branch in `handle` and so
// ends up as an unexpected message.
QString typeOf(const QJsonObject& object)
{
    return object.value(QStringLiteral("type")).toString();
}

} // namespace

UtmDialogue::UtmDialogue(TimerSource& timers, QObject* parent)
    : QObject(parent)
    , answerTimer(timers.create(this, true, TimerSource::Precision::Coarse))
{
    // Silence asks for another host instead of ending the authorization. The state is not touched
    // here; `restart` is what puts it back for the next host.
    connect(answerTimer, &Timer::timeout, this, [this] {
        qCDebug(kavroUTMAuthorization) << "onAuthorizationResponseTimedout";
        emit failOverWanted(translated("UTM response timeout has expired"), utmretry::AfterFailureMs);
    });
}

// ---- kind of authorization --------------------------------------------------------------------

void UtmDialogue::usePassword(QString const& login, QString const& password)
{
    // Nothing is sent yet: the values wait until the UTM has answered the update check.
    credentials.login = login;
    credentials.password = password;
    kind = AuthType::Password;
}

void UtmDialogue::setKerberosTargets(std::function<QStringList()> targets)
{
    kerberosTargets = std::move(targets);
}

void UtmDialogue::useSso(QString const& domain)
{
    credentials.ssoDomain = domain;
    kind = AuthType::Sso;
}

void UtmDialogue::useCertificate()
{
    kind = AuthType::Certificate;
}

void UtmDialogue::useTerminal()
{
    kind = AuthType::TerminalServer;
}

// ---- the connection's course ------------------------------------------------------------------

void UtmDialogue::connectionOpened(QString const& address)
{
    // Kept for the authorization request, which repeats it to the UTM as "server_address".
    serverAddress = address;
    // The version string is split into its numeric parts: "4.7.12" would be sent as major 4, minor
    // 7, build 12, and a part that is absent is sent as 0.
    const QVersionNumber version = QVersionNumber::fromString(QString::fromLatin1(KAVRO_AGENT_VERSION));
    emit outgoing({{QStringLiteral("type"), QStringLiteral("version")},
                   {QStringLiteral("os"), QStringLiteral("macos")},
                   {QStringLiteral("major"), version.majorVersion()},
                   {QStringLiteral("minor"), version.minorVersion()},
                   {QStringLiteral("build"), version.microVersion()}});
}

void UtmDialogue::restart()
{
    // The kind and the credentials stay, so the same authorization is repeated on the next host
    // after its "update" answer.
    currentState = State::WaitingForUpdateCheck;
}

void UtmDialogue::stop()
{
    // `sendAuthRequest` looks for this state after its emit, so a stop made while the request is
    // being written keeps the answer timer from starting again.
    currentState = State::Stopped;
    answerTimer->stop();
    tunnelUp = false;
}

void UtmDialogue::end(QString const& message, qint64 retryMs, bool permanent)
{
    // Only reports the end; the state and the answer timer stay as they are until `stop` is
    // called.
    emit ended(message, retryMs, permanent);
}

void UtmDialogue::sendAuthRequest()
{
    qCDebug(kavroUTMAuthorization) << "sendAuthRequest";
    switch (kind) {
    case AuthType::Password:
    case AuthType::Certificate:
        // Both kinds send the same object. For a certificate, login and password are empty unless
        // `usePassword` was called before, and the message itself does not mention the
        // certificate.
        emit outgoing({{QStringLiteral("type"), QStringLiteral("authorize")},
                       {QStringLiteral("login"), credentials.login},
                       {QStringLiteral("password"), credentials.password},
                       {QStringLiteral("server_address"), serverAddress}});
        break;
    case AuthType::Sso:
        // The opening step carries explicit nulls for both tokens; the later steps, built by
        // `sendToken`, fill them in and leave out the server address.
        emit outgoing({{QStringLiteral("type"), QStringLiteral("sso")},
                       {QStringLiteral("token"), QJsonValue::Null},
                       {QStringLiteral("session_token"), QJsonValue::Null},
                       {QStringLiteral("domain"), credentials.ssoDomain},
                       {QStringLiteral("server_address"), serverAddress}});
        break;
    case AuthType::TerminalServer:
        emit outgoing({{QStringLiteral("type"), QStringLiteral("authorize_win_terminal_server")},
                       {QStringLiteral("server_address"), serverAddress}});
        break;
    case AuthType::None:
        // Returning here skips the timer start below, as no request was sent that could be
        // answered.
        qCCritical(kavroUTMAuthorization) << UndefinedAuthTypeText;
        end(UndefinedAuthTypeText, utmretry::Immediately);
        return;
    }
    // A failed write has ended the authorization already.
    if (currentState != State::Stopped)
        answerTimer->start(AnswerTimeoutMs);
}

// Answers one step of the single sign-on. The token that follows a challenge goes out with a null
// session token; once an "in_progress" answer has supplied one, `sso.challenge` is false and the
// stored value is sent with each further token.
void UtmDialogue::sendToken(QString const& token)
{
    qCDebug(kavroUTMAuthorization) << "sendToken";
    emit outgoing({{QStringLiteral("type"), QStringLiteral("sso")},
                   {QStringLiteral("token"), token},
                   {QStringLiteral("session_token"), sso.challenge ? QJsonValue(QJsonValue::Null) : QJsonValue(sso.sessionToken)},
                   {QStringLiteral("domain"), credentials.ssoDomain}});
}

void UtmDialogue::send2FACredits(QString const& code)
{
    qCDebug(kavroUTMAuthorization) << "send2FACredits";
    // Set before sending, because the verdict is accepted as "auth_state" and a repeated
    // "2fa_required" is accepted only while authorizing.
    currentState = State::Authorizing;
    emit outgoing({{QStringLiteral("type"), QStringLiteral("2fa_code")},
                   {QStringLiteral("login"), credentials.login},
                   {QStringLiteral("2fa_code"), code},
                   {QStringLiteral("session_id"), twoFactorSessionId}});
}

void UtmDialogue::tunnelCameUp()
{
    // From here on "update_routes" is accepted; before this, such a message counts as unexpected
    // and ends the authorization.
    tunnelUp = true;
    emit completed();
}

void UtmDialogue::deliverWelcomeUrl()
{
    if (welcomeUrl.isEmpty())
        return;
    // The member is cleared before the emit, so the URL is reported once even if this method is
    // called again, including from within a receiver.
    const QString url = welcomeUrl;
    welcomeUrl.clear();
    emit welcomeUrlReceived(url);
}

// ---- the UTM's messages -----------------------------------------------------------------------

void UtmDialogue::handle(QJsonObject const& message)
{
    const QString type = typeOf(message);
    const State state = currentState;
    // A permanent refusal is tested first and holds in every state. Placed below the next
    // branches, it would be taken for an ordinary refusal while authorizing and lose its
    // `permanent` flag.
    if (type == QLatin1String("auth_state") && message.value(QStringLiteral("permanent")).toBool()) {
        end(message.value(QStringLiteral("message")).toString(), utmretry::Immediately, true);
    } else if (type == QLatin1String("auth_state") && (state == State::Authorizing || state == State::Waiting2FACode)) {
        onAuthorizationResult(message);
    } else if (type == QLatin1String("auth_state") && state == State::Authorized) {
        onAuthStateWhileAuthorized(message);
    } else if (type == QLatin1String("update") && state == State::WaitingForUpdateCheck) {
        onUpdateAnswer(message);
    } else if (type == QLatin1String("sso") && state == State::Authorizing) {
        onSsoAnswer(message);
    } else if ((type == QLatin1String("tunnel_wg") || type == QLatin1String("tunnel_tls")) && state == State::Authorized) {
        onTunnelObject(message);
    } else if (type == QLatin1String("update_routes") && state == State::Authorized && tunnelUp) {
        emit routesUpdate(message);
    } else if (type == QLatin1String("ztna") && state == State::Authorized) {
        emit postureRequest(message);
    } else if (type == QLatin1String("2fa_required") && state == State::Authorizing) {
        currentState = State::Waiting2FACode;
        twoFactorSessionId = message.value(QStringLiteral("session_id")).toString();
        emit requested2FACode(message.value(QStringLiteral("message")).toString());
    } else {
        onUnexpectedMessage(message);
    }
}

void UtmDialogue::onUnexpectedMessage(QJsonObject const& message)
{
    // While a code is awaited, a message that fits no branch only cancels the wait. The dialogue
    // returns to authorizing and the authorization goes on; in the other states the same message
    // ends it.
    if (currentState == State::Waiting2FACode) {
        currentState = State::Authorizing;
        emit failed2FAWaiting();
        return;
    }
    qCWarning(kavroUTMAuthorization).noquote() << "Undefined message from UTM" << redactedJsonText(message);
    end(InvalidStateText, utmretry::Immediately);
}

void UtmDialogue::onAuthorizationResult(QJsonObject const& message)
{
    if (!message.value(QStringLiteral("authorized")).toBool()) {
        // The number is bounded while still a double, so converting and multiplying cannot
        // overflow, and fractions are then cut off. A timeout of 90.7 gives 90000 ms, -5 or a
        // missing value gives 0, and 100000 is held to 86400 seconds, or 86400000 ms.
        const double seconds =
            std::clamp(message.value(QStringLiteral("timeout")).toDouble(), 0.0, double(MaxUtmRetrySeconds));
        end(message.value(QStringLiteral("message")).toString(), qint64(seconds) * 1000);
        return;
    }
    welcomeUrl = message.value(QStringLiteral("welcome_url")).toString();
    // The state is set before the choice of tunnel is reported, since tunnel objects are accepted
    // only when authorized.
    currentState = State::Authorized;
    answerTimer->stop();

    const QString connectionType = message.value(QStringLiteral("connection_type")).toString();
    if (connectionType == QLatin1String("agent_udp")) {
        // Remembered because `onTunnelObject` accepts "tunnel_wg" only after this choice.
        wireguardChosen = true;
        emit tunnelChosen(Tunnel::Wireguard);
    } else if (connectionType == QLatin1String("agent_tls")) {
        emit tunnelChosen(Tunnel::Tls);
    } else if (connectionType == QLatin1String("unknown") || connectionType == QLatin1String("agent_eth")) {
        // No tunnel to build.
        deliverWelcomeUrl();
        // With no tunnel to wait for, success is reported at once, after the welcome URL. In the
        // tunnel cases the URL stays stored until `deliverWelcomeUrl` is called, and `completed`
        // comes from `tunnelCameUp`.
        emit completed();
    } else {
        // A type this agent does not know: nothing more happens, and the user is not told of a
        // success that has no tunnel behind it.
        qCWarning(kavroUTMAuthorization) << "The UTM chose a connection type this agent does not know; no tunnel is built";
    }
}

// After success, a refusal means the UTM has withdrawn the authorization, and its text is passed
// on. A second "authorized" has no place in the exchange and ends it as an invalid state.
void UtmDialogue::onAuthStateWhileAuthorized(QJsonObject const& message)
{
    if (!message.value(QStringLiteral("authorized")).toBool()) {
        end(message.value(QStringLiteral("message")).toString(), utmretry::Immediately);
        return;
    }
    qCCritical(kavroUTMAuthorization).noquote() << QStringLiteral("Invalid state: %1").arg(redactedJsonText(message));
    end(InvalidStateText, utmretry::Immediately);
}

void UtmDialogue::onUpdateAnswer(QJsonObject const& message)
{
    if (!message.value(QStringLiteral("need_update")).toBool()) {
        // An absent "need_update" also counts as no update. The state moves on before the request
        // is sent: set afterwards, it would overwrite the `Stopped` left by a failed write.
        currentState = State::Authorizing;
        sendAuthRequest();
        return;
    }
    const QString route = message.value(QStringLiteral("download_url")).toString();
    if (!isSameHostUpdatePath(route)) {
        qCWarning(kavroUTMAuthorization) << "Agent update location refused";
        end(InvalidUpdateLocationText, utmretry::Immediately);
        return;
    }
    currentState = State::UpdateRequired;
    emit updateRequired(route);
}

void UtmDialogue::onSsoAnswer(QJsonObject const& message)
{
    const QString status = message.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("challenge")) {
        // The user's ticket is asked for the UTM connected to and nothing else: a ticket for any
        // other service of the realm could be replayed there.
        const QString computerName = message.value(QStringLiteral("computer_name")).toString();
        const QStringList targets = kerberosTargets ? kerberosTargets() : QStringList();
        const QString target = controlchannel::acceptedKerberosTarget(computerName, targets);
        if (target.isEmpty()) {
            // At most the length of a host name is shown: the text is the UTM's.
            const QString shown = escapedPeerText(computerName.left(MaxShownHostName));
            qCWarning(kavroUTMAuthorization).noquote()
                << QStringLiteral("The UTM asked for a Kerberos ticket for \"%1\", which is not the UTM connected to (%2); single sign-on refused")
                       .arg(shown, targets.join(QStringLiteral(", ")));
            emit failOverWanted(
                translated("The UTM asked for a Kerberos ticket for another service (\"%1\"); single sign-on refused").arg(shown),
                utmretry::Immediately);
            return;
        }
        // A new challenge starts the token exchange afresh, so the next `sendToken` sends a null
        // session token again.
        sso.challenge = true;
        sso.targetAccepted = true;
        emit requestToken(target, QString());
    } else if (status == QLatin1String("not_authorized")) {
        // A refused sign-on asks for another host instead of ending the authorization here.
        emit failOverWanted(message.value(QStringLiteral("error")).toString(), utmretry::Immediately);
    } else if (status == QLatin1String("in_progress")) {
        // Without an accepted challenge the client's first step would have no target but the
        // local host.
        if (!sso.targetAccepted) {
            qCWarning(kavroUTMAuthorization) << "The UTM continued a single sign-on it never started";
            emit failOverWanted(translated("SSO authorization protocol is broken"), utmretry::Immediately);
            return;
        }
        // Only the first answer after a challenge supplies the session token; later ones bring
        // just a new access token.
        if (sso.challenge) {
            sso.sessionToken = message.value(QStringLiteral("session_token")).toString();
            sso.challenge = false;
        }
        // The first step passes a target and no token; the following ones pass the UTM's token and
        // no target.
        emit requestToken(QString(), message.value(QStringLiteral("access_token")).toString());
    } else {
        emit failOverWanted(translated("SSO authorization protocol is broken"), utmretry::Immediately);
    }
}

void UtmDialogue::onTunnelObject(QJsonObject const& message)
{
    if (typeOf(message) == QLatin1String("tunnel_wg") && !wireguardChosen) {
        // The UTM never chose "agent_udp" here: there is no key pair to build a tunnel with.
        onUnexpectedMessage(message);
        return;
    }
    emit tunnelObject(message);
}

// ---- as it stands -----------------------------------------------------------------------------

UtmDialogue::State UtmDialogue::state() const
{
    return currentState;
}

UtmDialogue::AuthType UtmDialogue::authType() const
{
    return kind;
}

QString UtmDialogue::login() const
{
    // Empty unless `usePassword` was called.
    return credentials.login;
}

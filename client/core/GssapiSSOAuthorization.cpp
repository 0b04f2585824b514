/*
 * Obtains Kerberos tokens through GSSAPI and reads the signed-in user's name and realm from the
 * default credentials. The first token imports a target name and opens a security context; a later
 * token from the peer is fed into that same context, so the name, the context and the request
 * flags have to survive between steps. A failed first step releases them, and so does the
 * destructor. The functions in gss_utils keep no state, and a name or credential they return
 * belongs to the caller.
 */
#include "GssapiSSOAuthorization.h"

#include <QByteArray>

#include <gssapi/gssapi_krb5.h>

namespace {

const QString& serviceClass()
{
    static const QString service = QStringLiteral("HTTP");
    return service;
}

// The text of a GSSAPI buffer up to its terminating zero, if it has one.
QString bufferText(const gss_buffer_desc& buffer)
{
    // GSSAPI buffers are counted, not terminated, so the search for a zero stops at length: five
    // bytes "abc\0x" give "abc", and three bytes "abc" without a zero give "abc" too.
    const char* data = static_cast<const char*>(buffer.value);
    return QString::fromUtf8(data, qstrnlen(data, buffer.length));
}

} // namespace

GssapiSSOAuthorization::~GssapiSSOAuthorization()
{
    freeGssHandles();
}

// Asks for the default credentials and leaves the token context alone, so it can be called before,
// between or after token steps.
bool GssapiSSOAuthorization::getActiveSSOProfile(QString& user, QString& domain)
{
    return gss_utils::getActiveUserNameAndDomain(user, domain);
}

// Can be called repeatedly: a handle that is already empty is skipped, and both are empty
// afterwards, which is what genFirstToken requires before it starts.
void GssapiSSOAuthorization::freeGssHandles()
{
    OM_uint32 minor = 0;
    if (targetName != GSS_C_NO_NAME)
        gss_release_name(&minor, &targetName);
    if (context != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    targetName = GSS_C_NO_NAME;
    context = GSS_C_NO_CONTEXT;
}

// Also clears the request flags, so whoever tries again after a cleanup has to set them first.
void GssapiSSOAuthorization::cleanup()
{
    reqFlags = 0;
    retFlags = 0;
    freeGssHandles();
}

int GssapiSSOAuthorization::genFirstToken(const QString& domain, QString& outToken, QString& error)
{
    // Mutual authentication: the UTM's reply, when it sends one ("in_progress"), must prove that
    // it holds the service key the ticket was made for; a forged reply fails the step.
    constexpr OM_uint32 requestedFlags = GSS_C_REPLAY_FLAG | GSS_C_MUTUAL_FLAG;
    reqFlags = requestedFlags;
    // A leftover name or context means an exchange was already begun here. It is dropped and this
    // call fails; the next call then starts from empty handles.
    if (targetName != GSS_C_NO_NAME || context != GSS_C_NO_CONTEXT) {
        cleanup();
        return Failed;
    }
    // Without a domain the bare "HTTP" is used. It holds no slash, so it is imported as a
    // host-based service, and there is no second spelling to try.
    if (domain.isEmpty())
        return genFirstTokenForSPN(serviceClass(), outToken, error);
    const int rc = genFirstTokenForSPN(serviceClass() + QLatin1Char('@') + domain, outToken, error);
    if (rc >= 0)
        return rc;
    reqFlags = requestedFlags; // the failed attempt's cleanup cleared them
    return genFirstTokenForSPN(serviceClass() + QLatin1Char('/') + domain, outToken, error);
}

// Expects empty handles, since targetName is overwritten without a release, and uses reqFlags as
// they stand. On ContinueNeeded the name and context are kept for the peer's reply.
int GssapiSSOAuthorization::genFirstTokenForSPN(const QString& spn, QString& outToken, QString& error)
{
    // Has to stay a named local: the view below points into its bytes until the import is done.
    const QByteArray name = spn.toUtf8();
    const std::string_view text(name.constData(), size_t(name.size()));
    // "HTTP/host" is a Kerberos principal (in the default realm); read as a host-based service
    // it would become "HTTP\/host/<this host>", which no KDC knows.
    targetName = spn.contains(QLatin1Char('/')) ? gss_utils::importPrincipalName(text, error)
                                                : gss_utils::importHostName(text, error);
    if (targetName == GSS_C_NO_NAME) {
        cleanup();
        return Failed;
    }
    // The empty token marks the opening step, for which no input buffer is passed.
    const int rc = genTokenInternal(QString(), outToken, error);
    if (rc < 0)
        cleanup();
    return rc;
}

// Runs one step of the exchange. The first call creates the context and later calls continue it
// through the same pointer. A failure here releases nothing; that is left to the caller, as
// genFirstTokenForSPN does.
int GssapiSSOAuthorization::genTokenInternal(const QString& token, QString& outToken, QString& error)
{
    // The UTM's tokens travel as standard base64, like the client's own.
    QByteArray input;
    if (!token.isEmpty()) {
        // The default decoding skips characters outside the alphabet and would turn a damaged
        // token into other bytes; this option rejects it. Characters that Latin-1 lacks become
        // '?', which is not base64 either.
        auto decoded = QByteArray::fromBase64Encoding(token.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            error = QStringLiteral("genTokenInternal: the access token is not base64 text");
            return Failed;
        }
        input = *decoded;
    }
    // Borrows the bytes of input, which therefore has to outlive the call below.
    gss_buffer_desc inputToken{size_t(input.size()), input.isEmpty() ? nullptr : input.data()};
    gss_buffer_desc outputToken{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context, targetName, GSS_C_NO_OID,
                                                 reqFlags, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                                 input.isEmpty() ? GSS_C_NO_BUFFER : &inputToken, nullptr,
                                                 &outputToken, &retFlags, &timeRec);
    // Taken before the status is looked at, because a token may come with an unfinished step as
    // well as with the last one. With no output, outToken keeps its former value.
    if (outputToken.length > 0) {
        outToken = QString::fromLatin1(
            QByteArray(static_cast<const char*>(outputToken.value), qsizetype(outputToken.length)).toBase64());
        // A separate variable, because the error text below still needs the minor code of
        // gss_init_sec_context.
        OM_uint32 releaseMinor = 0;
        gss_release_buffer(&releaseMinor, &outputToken);
    }
    // The status is compared whole, so one that carries further information bits beside
    // GSS_S_CONTINUE_NEEDED counts as a failure.
    if (major == GSS_S_CONTINUE_NEEDED)
        return ContinueNeeded;
    if (major == GSS_S_COMPLETE)
        return Complete;
    error = gss_utils::errorStr("genTokenInternal", "gss_init_sec_context", major, minor);
    return Failed;
}

namespace gss_utils {

// The caller has to release a non-null result with gss_release_cred. GSS_C_INITIATE asks for
// credentials to open connections, not to accept them.
gss_cred_id_t getKerberosCredCurrentLoggedUser()
{
    OM_uint32 minor = 0;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                             GSS_C_INITIATE, &credential, nullptr, nullptr);
    return GSS_ERROR(major) ? GSS_C_NO_CREDENTIAL : credential;
}

// One status can stand for several messages. GSSAPI hands out one per call and keeps
// messageContext non-zero while more remain; the texts are joined without a separator.
QString errorCodeToStr(OM_uint32 value, int statusType)
{
    QString result;
    OM_uint32 messageContext = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc buffer{0, nullptr};
        const OM_uint32 major =
            gss_display_status(&minor, value, statusType, GSS_C_NO_OID, &messageContext, &buffer);
        const bool ok = !GSS_ERROR(major);
        if (ok && buffer.length > 0)
            result += bufferText(buffer);
        gss_release_buffer(&minor, &buffer);
        // A failed call may leave messageContext non-zero, and without this exit the loop might
        // not end.
        if (!ok)
            break;
    } while (messageContext != 0);
    return result;
}

QString errorStr(const char* function, const char* gssCall, OM_uint32 major, OM_uint32 minor)
{
    // One arg() call with all four texts fills the places at once, so a "%1" inside a GSSAPI
    // message is not taken for a place to fill.
    return QStringLiteral("%1: %2 failed, error: %3, (%4)")
        .arg(QLatin1String(function), QLatin1String(gssCall), errorCodeToStr(major, GSS_C_GSS_CODE),
             errorCodeToStr(minor, GSS_C_MECH_CODE));
}

QString displayNameToStr(const gss_name_t& name)
{
    OM_uint32 minor = 0;
    gss_buffer_desc buffer{0, nullptr};
    const OM_uint32 major = gss_display_name(&minor, name, &buffer, nullptr);
    if (GSS_ERROR(major))
        return {};
    QString text;
    if (buffer.length > 0)
        text = bufferText(buffer);
    gss_release_buffer(&minor, &buffer);
    return text;
}

// Does not release the credential. For GSS_C_NO_CREDENTIAL, GSSAPI describes the default one. Both
// halves are empty when the query fails or the name has no '@'.
std::pair<QString, QString> getCredAndDomain(gss_cred_id_t credential)
{
    OM_uint32 minor = 0;
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 lifetime = 0;
    gss_cred_usage_t usage = 0;
    gss_OID_set mechanisms = GSS_C_NO_OID_SET;
    const OM_uint32 major = gss_inquire_cred(&minor, credential, &name, &lifetime, &usage, &mechanisms);
    std::pair<QString, QString> result;
    if (!GSS_ERROR(major)) {
        const QString display = displayNameToStr(name);
        const qsizetype at = display.lastIndexOf(QLatin1Char('@'));
        if (at >= 0)
            result = {display.left(at), display.mid(at + 1)};
    }
    if (mechanisms != GSS_C_NO_OID_SET)
        gss_release_oid_set(&minor, &mechanisms);
    if (name != GSS_C_NO_NAME)
        gss_release_name(&minor, &name);
    return result;
}

// Gives both values or neither: if the name or the realm is missing, both outputs are cleared and
// the result is false.
bool getActiveUserNameAndDomain(QString& user, QString& domain)
{
    OM_uint32 minor = 0;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                             GSS_C_INITIATE, &credential, nullptr, nullptr);
    if (GSS_ERROR(major))
        credential = GSS_C_NO_CREDENTIAL;
    const auto [name, realm] = getCredAndDomain(credential);
    if (credential != GSS_C_NO_CREDENTIAL)
        gss_release_cred(&minor, &credential);
    if (name.isEmpty() || realm.isEmpty()) {
        user.clear();
        domain.clear();
        return false;
    }
    user = name;
    domain = realm;
    return true;
}

namespace {

gss_name_t importName(const std::string_view& name, gss_OID type, const char* caller, QString& error)
{
    OM_uint32 minor = 0;
    // Passed as pointer and length, so the view needs no terminating zero. The cast is there
    // because the C struct has no const member; the import only reads the bytes.
    gss_buffer_desc buffer{name.size(), const_cast<char*>(name.data())};
    gss_name_t result = GSS_C_NO_NAME;
    const OM_uint32 major = gss_import_name(&minor, &buffer, type, &result);
    if (!GSS_ERROR(major))
        return result;
    error = errorStr(caller, "gss_import_name", major, minor);
    OM_uint32 releaseMinor = 0;
    if (result != GSS_C_NO_NAME)
        gss_release_name(&releaseMinor, &result);
    return GSS_C_NO_NAME;
}

} // namespace

gss_name_t importHostName(const std::string_view& name, QString& error)
{
    return importName(name, GSS_C_NT_HOSTBASED_SERVICE, "importHostName", error);
}

gss_name_t importPrincipalName(const std::string_view& name, QString& error)
{
    return importName(name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), "importPrincipalName", error);
}

} // namespace gss_utils

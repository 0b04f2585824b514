/*
 * Declares a token exchange that lives in one object from its first token to its last, and
 * stateless helpers for names, credentials and error texts. Callers reach the exchange through the
 * SSOAuthorization interface; the helpers serve it and can be used without it.
 */
#pragma once

#include "SSOAuthorization.h"

#include <QString>
#include <gssapi/gssapi.h>
#include <string_view>
#include <utility>

// The token context over the platform's GSSAPI.
class GssapiSSOAuthorization : public SSOAuthorization {
public:
    GssapiSSOAuthorization() = default;
    ~GssapiSSOAuthorization() override;

    // The object owns raw GSSAPI handles, and a copy would release the same name and context a
    // second time.
    GssapiSSOAuthorization(const GssapiSSOAuthorization&) = delete;
    GssapiSSOAuthorization& operator=(const GssapiSSOAuthorization&) = delete;

    bool getActiveSSOProfile(QString& user, QString& domain) override;
    int genFirstTokenForSPN(const QString& spn, QString& outToken, QString& error);
    void freeGssHandles();

protected:
    int genTokenInternal(const QString& token, QString& outToken, QString& error) override;
    int genFirstToken(const QString& domain, QString& outToken, QString& error) override;
    void cleanup() override;

private:
    // Set by genFirstToken and passed again at every later step of the same exchange.
    OM_uint32 reqFlags = 0;
    gss_name_t targetName = GSS_C_NO_NAME;
    // Empty until the first step creates it.
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    OM_uint32 retFlags = 0;
    OM_uint32 timeRec = 0;
};

// GSSAPI calls that need no token context.
namespace gss_utils {

gss_cred_id_t getKerberosCredCurrentLoggedUser();
QString errorCodeToStr(OM_uint32 value, int statusType);
QString errorStr(const char* function, const char* gssCall, OM_uint32 major, OM_uint32 minor);
QString displayNameToStr(const gss_name_t& name);
std::pair<QString, QString> getCredAndDomain(gss_cred_id_t credential);
bool getActiveUserNameAndDomain(QString& user, QString& domain);
// Gives GSS_C_NO_NAME and fills error on failure; otherwise the caller releases the name.
gss_name_t importHostName(const std::string_view& name, QString& error);
// A Kerberos principal name such as "HTTP/host" (the default realm unless it names one).
gss_name_t importPrincipalName(const std::string_view& name, QString& error);

} // namespace gss_utils

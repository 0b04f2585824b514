#pragma once

#include <QString>

// A Kerberos token context for one single-sign-on authorization.
class SSOAuthorization {
public:
    // The state of the last token operation.
    static constexpr int NoToken = 0;
    static constexpr int ContinueNeeded = 1;
    static constexpr int Complete = 2;
    static constexpr int Failed = -1;

    virtual ~SSOAuthorization();

    // The user name and realm of the logged-in user's Kerberos credential, if there is one.
    virtual bool getActiveSSOProfile(QString& user, QString& domain) = 0;
    // The next token as base64 text: 1 more steps expected, 2 complete, -1 failure.
    virtual int genToken(const QString& domain, const QString& token, QString& outToken, QString& error);
    int genNextToken(const QString& token, QString& outToken, QString& error);

    int getState() const { return state; }

protected:
    virtual int genTokenInternal(const QString& token, QString& outToken, QString& error) = 0;
    virtual int genFirstToken(const QString& domain, QString& outToken, QString& error) = 0;
    virtual void cleanup() = 0;

    int state = NoToken;
};

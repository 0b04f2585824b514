/*
 * Drives a token exchange as a small state machine: each result becomes the state, which decides
 * what the next genToken call does. After 1 the exchange goes on; after 2 or -1 genToken only
 * reports an error.
 */
#include "SSOAuthorization.h"

#include <QObject>

SSOAuthorization::~SSOAuthorization() = default;

int SSOAuthorization::genToken(const QString& domain, const QString& token, QString& outToken, QString& error)
{
    int rc = Failed;
    switch (state) {
    case NoToken:
        rc = genFirstToken(domain, outToken, error);
        break;
    case ContinueNeeded:
        rc = genTokenInternal(token, outToken, error);
        if (rc < 0)
            cleanup();
        break;
    default:
        // A context that completed or failed serves no further request.
        error = QObject::tr("Invalid SSO authorization state - impossible to generate token");
        rc = Failed;
        break;
    }
    state = rc;
    return rc;
}

// Runs the step whatever the state is, unlike genToken.
int SSOAuthorization::genNextToken(const QString& token, QString& outToken, QString& error)
{
    state = genTokenInternal(token, outToken, error);
    if (state < 0)
        cleanup();
    return state;
}

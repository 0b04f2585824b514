#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A Kerberos realm of its own on loopback: a KDC for TEST.LOCAL on a free port, the user
// alice with a ticket in a credential cache of this process, and the service HTTP/utm.test
// whose keytab lets the test accept tokens made for it. The process environment points the
// Kerberos library at it while the realm lives.
class KerberosRealm {
public:
    static constexpr const char* Realm = "TEST.LOCAL";
    static constexpr const char* User = "alice";
    static constexpr const char* ServiceHost = "utm.test";

    KerberosRealm();
    ~KerberosRealm();

    // Creates the database, starts the KDC and gets alice's ticket. False with a reason.
    bool start(QString* error);
    // Points the credential cache at an empty file: nobody is logged in to Kerberos.
    void forgetCredentials();

    // Accepts a token made for HTTP/utm.test (standard base64); returns the initiator's name,
    // or empty text with a reason.
    QString accept(const QString& base64Token, QString* error) const;

private:
    bool run(const QString& program, const QStringList& arguments, QString* error, const QByteArray& input = {});

    QTemporaryDir dir;
    QProcess kdc;
    QByteArray savedEnvironment[5];
};

#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A Kerberos realm of its own on loopback: a KDC for TEST.LOCAL on a free port, the user
// alice with a ticket in a credential cache of this process, and the service HTTP/utm.test (or
// those named) whose keytab lets the test accept tokens made for it. The process environment points the
// Kerberos library at it while the realm lives.
class KerberosRealm {
public:
    static constexpr const char* Realm = "TEST.LOCAL";
    static constexpr const char* User = "alice";
    static constexpr const char* ServiceHost = "utm.test";

    // The realm's services: HTTP/<host> for each host, all in one keytab.
    explicit KerberosRealm(const QStringList& serviceHosts = {QString::fromLatin1(ServiceHost)});
    ~KerberosRealm();

    // Creates the database, starts the KDC and gets alice's ticket. False with a reason.
    bool start(QString* error);
    // Points the credential cache at an empty file: nobody is logged in to Kerberos.
    void forgetCredentials();

    // Accepts a token made for one of the realm's services (standard base64); returns the
    // initiator's name, or empty text with a reason. The acceptor's reply token (the proof a
    // mutual authentication asks for, standard base64) goes to reply when given.
    QString accept(const QString& base64Token, QString* error, QString* reply = nullptr) const;

private:
    bool run(const QString& program, const QStringList& arguments, QString* error, const QByteArray& input = {});

    QStringList serviceHosts;
    QTemporaryDir dir;
    QProcess kdc;
    QByteArray savedEnvironment[5];
};

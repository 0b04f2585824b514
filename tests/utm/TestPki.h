#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A throw-away certificate authority for tests, made with the openssl command line:
// it issues server certificates (with subject alternative names) and client certificates.
class TestPki {
public:
    struct Issued {
        QSslCertificate certificate;
        QSslKey key;
        QString pemPath; // certificate then key, one PEM file
    };

    TestPki();
    bool isValid() const { return m_valid; }
    QSslCertificate caCertificate() const { return m_ca; }
    QString caPath() const;
    QString directory() const { return m_dir.path(); }

    // altNames like "DNS:utm.test" or "IP:127.0.0.2"; empty gives a certificate without them.
    Issued issue(const QString& commonName, const QStringList& altNames = {}, bool rsa = false);

    // A folder holding the CA under its OpenSSL hash name, usable as a system certificate folder.
    QString hashedCaDirectory();

private:
    bool run(const QStringList& arguments);

    QTemporaryDir m_dir;
    QSslCertificate m_ca;
    bool m_valid = false;
    int m_serial = 0;
};

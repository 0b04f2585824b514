#pragma once

#include <QByteArray>
#include <QString>

namespace lab {

// A throw-away OpenPGP key for signing test packages, made by the packaging's own script in a
// GnuPG home of its own (which must not exist yet); the gpg-agent that key generation and
// signing start is stopped when the object goes.
class SigningKey {
public:
    explicit SigningKey(QString home, const QString& name = QStringLiteral("Kavro test update key"));
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    bool isValid() const { return !m_fingerprint.isEmpty(); }
    QString home() const { return m_home; }
    QString fingerprint() const { return m_fingerprint; }
    // What went wrong making the key.
    QByteArray error() const { return m_error; }

    // Writes the public key as a binary keyring file, as the package installs its release key.
    bool exportKeyring(const QString& path) const;
    // Signs the package file in place with the packaging's signing script.
    bool sign(const QString& packagePath) const;
    // A signed copy of a package, written below workDir; empty on failure.
    QByteArray signedCopy(const QByteArray& package, const QString& workDir, const QString& name) const;

private:
    QString m_home;
    QString m_fingerprint;
    QByteArray m_error;
};

} // namespace lab

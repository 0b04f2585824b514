/*
 * Makes a test key with the packaging scripts and uses it to sign package files. The constructor
 * leaves either a fingerprint or an error text, and the other methods pass that fingerprint and
 * the key's home folder to gpg or the signing script.
 */
#include "SigningKey.h"

#include "NetnsPair.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

namespace lab {

namespace {

const QString PackagingDir = QStringLiteral(KAVRO_PACKAGING_DIR);

} // namespace

SigningKey::SigningKey(QString home, const QString& name)
    : m_home(std::move(home))
{
    QByteArray output;
    // The fingerprint is the last line the script prints: "note\nABCD\n" is trimmed and split to
    // give "ABCD". Without trimming, the last piece would be empty.
    if (run(PackagingDir + QStringLiteral("/make-throwaway-key.sh"), {m_home, name}, &output, 60000))
        m_fingerprint = QString::fromLatin1(output.trimmed().split('\n').last());
    else
        m_error = output;
}

SigningKey::~SigningKey()
{
    run(QStringLiteral("gpgconf"), {QStringLiteral("--homedir"), m_home, QStringLiteral("--kill"), QStringLiteral("gpg-agent")});
}

bool SigningKey::exportKeyring(const QString& path) const
{
    QByteArray keys;
    QProcess gpg;
    // Only standard output is taken, so gpg's messages on standard error stay out of the keyring
    // file.
    gpg.start(QStringLiteral("gpg"), {QStringLiteral("--batch"), QStringLiteral("--homedir"), m_home,
                                      QStringLiteral("--export"), m_fingerprint});
    if (!gpg.waitForFinished(30000) || gpg.exitCode() != 0)
        return false;
    keys = gpg.readAllStandardOutput();
    QFile file(path);
    return !keys.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(keys) == keys.size();
}

bool SigningKey::sign(const QString& packagePath) const
{
    QByteArray output;
    const bool signedOk = run(PackagingDir + QStringLiteral("/sign-package.sh"), {m_home, m_fingerprint, packagePath},
                              &output, 60000);
    if (!signedOk)
        qWarning().noquote() << "signing" << packagePath << "failed:" << output;
    return signedOk;
}

QByteArray SigningKey::signedCopy(const QByteArray& package, const QString& workDir, const QString& name) const
{
    const QString path = workDir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(package) != package.size())
        return {};
    // Closing writes out buffered bytes before the script reads the file; it is then opened again
    // to read the signed contents.
    file.close();
    if (!sign(path) || !file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace lab

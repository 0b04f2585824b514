/*
 * Runs the openssl command line inside a temporary folder to make a CA and certificates signed by
 * it, then loads the PEM results into Qt types. The constructor writes the CA key and certificate,
 * and issue() signs with those files, so it needs isValid() to hold. The files last as long as the
 * object, because QTemporaryDir removes its folder on destruction.
 */
#include "TestPki.h"

#include "TimeScale.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

// A file that cannot be opened gives empty bytes, which end up as a null certificate or key.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TestPki::TestPki()
{
    // Without a temporary folder openssl is not started. "-nodes" leaves the key unencrypted, so
    // issue() can sign without a passphrase.
    m_valid = m_dir.isValid()
        && run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", caPath() + ".key", "-out", caPath(), "-days", "2", "-subj", "/CN=Kavro Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    if (m_valid)
        m_ca = QSslCertificate(readAll(caPath()));
}

QString TestPki::caPath() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

TestPki::Issued TestPki::issue(const QString& commonName, const QStringList& altNames, bool rsa)
{
    // Raised before use, so calls never share files: the first writes cert1.* with serial number
    // 1001.
    const QString base = m_dir.filePath(QStringLiteral("cert%1").arg(++m_serial));
    const QStringList keyArgs = rsa ? QStringList{"-newkey", "rsa:2048"}
                                    : QStringList{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
    QFile ext(base + ".ext");
    if (!ext.open(QIODevice::WriteOnly))
        return Issued();
    // By default "x509 -req" ignores extensions in the request, so they are passed at signing
    // through this file.
    ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n");
    if (!altNames.isEmpty())
        ext.write("subjectAltName=" + altNames.join(',').toUtf8() + "\n");
    ext.close();

    if (!run(QStringList{"req", "-new", "-nodes"} + keyArgs
             + QStringList{"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + commonName})
        || !run({"x509", "-req", "-in", base + ".csr", "-CA", caPath(), "-CAkey", caPath() + ".key",
                 "-set_serial", QString::number(1000 + m_serial), "-days", "1", "-extfile", base + ".ext",
                 "-out", base + ".pem"}))
        return Issued();

    Issued issued;
    issued.certificate = QSslCertificate(readAll(base + ".pem"));
    issued.key = QSslKey(readAll(base + ".key"), rsa ? QSsl::Rsa : QSsl::Ec);
    issued.pemPath = base + ".bundle.pem";
    QFile bundle(issued.pemPath);
    if (bundle.open(QIODevice::WriteOnly))
        bundle.write(readAll(base + ".pem") + readAll(base + ".key"));
    return issued;
}

QString TestPki::hashedCaDirectory()
{
    const QString dir = m_dir.filePath(QStringLiteral("trusted"));
    QDir().mkpath(dir);
    QProcess hash;
    hash.start(QStringLiteral("openssl"), {"x509", "-noout", "-subject_hash", "-in", caPath()});
    hash.waitForFinished(lab::scaledMs(30000));
    const QString name = QString::fromLatin1(hash.readAllStandardOutput().trimmed()) + QStringLiteral(".0");
    // QFile::copy() does not overwrite, so a copy from an earlier call goes first.
    QFile::remove(dir + '/' + name);
    QFile::copy(caPath(), dir + '/' + name);
    return dir;
}

bool TestPki::run(const QStringList& arguments)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(lab::scaledMs(30000)) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        qWarning() << "openssl" << arguments << "failed:" << openssl.readAllStandardError();
        return false;
    }
    return true;
}

#include "CertFileFixture.h"
#include "CertificateLoader.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace certfixture;

class TestCertificateLoader : public QObject {
    Q_OBJECT

private slots:
    void loadsRsaCertificateAndKey();
    void refusesBadFiles_data();
    void refusesBadFiles();
    void ecKeyLoadsButGivesNoQtKey();
    void validityIsCheckedAtTheGivenTime();

private:
    QString filePath(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

void TestCertificateLoader::loadsRsaCertificateAndKey()
{
    Pkey key = rsaKey();
    const QString path = filePath("good.pem");
    writeCertFile(path, key.get());

    CertificateLoader loader(path.toUtf8().constData());
    const QSslCertificate cert = loader.getCertificate();
    QVERIFY(!cert.isNull());
    QCOMPARE(cert.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("device")});

    const QSslKey qtKey = loader.getPrivateKey();
    QVERIFY(!qtKey.isNull());
    QCOMPARE(qtKey.algorithm(), QSsl::Rsa);
    QCOMPARE(qtKey.type(), QSsl::PrivateKey);
    QCOMPARE(qtKey.length(), 2048);
    // The key that Qt holds is the file's own.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    QCOMPARE(qtKey.toDer(), QSslKey(QByteArray(data, size), QSsl::Rsa).toDer());
}

void TestCertificateLoader::refusesBadFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("hasCodeSuffix");

    Pkey key = rsaKey();
    Pkey other = rsaKey();

    Options certOnly;
    certOnly.writeKey = false;
    writeCertFile(filePath("cert-only.pem"), key.get(), certOnly);
    QTest::newRow("certificate only") << filePath("cert-only.pem") << "SSL_CTX_use_PrivateKey_file failed" << true;

    Options mismatched;
    mismatched.keyInFile = other.get();
    writeCertFile(filePath("mismatch.pem"), key.get(), mismatched);
    // OpenSSL 3 already compares a key with the certificate of its type when it loads the key.
    QTest::newRow("key of another certificate") << filePath("mismatch.pem") << "SSL_CTX_use_PrivateKey_file failed" << true;

    Pkey ec = ecKey();
    Options otherType;
    otherType.keyInFile = ec.get();
    writeCertFile(filePath("other-type.pem"), key.get(), otherType);
    // The key lands in its own type's slot, which holds no certificate.
    QTest::newRow("key of another type") << filePath("other-type.pem") << "Unable to load certificate" << true;

    Options future;
    future.notBeforeOffset = 86400;
    future.notAfterOffset = 2 * 86400;
    writeCertFile(filePath("future.pem"), key.get(), future);
    QTest::newRow("not yet valid") << filePath("future.pem") << "Certificate not yet valid" << false;

    Options past;
    past.notBeforeOffset = -2 * 86400;
    past.notAfterOffset = -60;
    writeCertFile(filePath("expired.pem"), key.get(), past);
    QTest::newRow("expired") << filePath("expired.pem") << "Certificate has expired" << false;

    Options encrypted;
    encrypted.encryptKey = true;
    writeCertFile(filePath("encrypted.pem"), key.get(), encrypted);
    QTest::newRow("encrypted key, no prompt") << filePath("encrypted.pem") << "SSL_CTX_use_PrivateKey_file failed" << true;

    QTest::newRow("missing file") << filePath("absent.pem") << "SSL_CTX_use_certificate_file failed" << true;
}

void TestCertificateLoader::refusesBadFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, expected);
    QFETCH(bool, hasCodeSuffix);

    try {
        CertificateLoader loader(file.toUtf8().constData());
        QFAIL("loader accepted a bad file");
    } catch (const std::runtime_error& error) {
        const QString text = QString::fromUtf8(error.what());
        if (hasCodeSuffix) {
            // ", error 0x" and the code in lower-case hex, right-aligned in 8 blank-filled places.
            static const QRegularExpression suffix(QStringLiteral("^(.*), error 0x([ 0-9a-f]{8})$"));
            const QRegularExpressionMatch match = suffix.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(text));
            QCOMPARE(match.captured(1), expected);
            if (expected.startsWith(QLatin1String("SSL_CTX_use")))
                QVERIFY2(match.captured(2).trimmed() != QLatin1String("0"), "a failed OpenSSL call left no error code");
        } else {
            QCOMPARE(text, expected);
        }
    }
}

void TestCertificateLoader::ecKeyLoadsButGivesNoQtKey()
{
    Pkey key = ecKey();
    const QString path = filePath("ec.pem");
    writeCertFile(path, key.get());

    CertificateLoader loader(path.toUtf8().constData());
    QVERIFY(!loader.getCertificate().isNull());
    QVERIFY(loader.getPrivateKey().isNull());
}

void TestCertificateLoader::validityIsCheckedAtTheGivenTime()
{
    Pkey key = rsaKey();
    const QString path = filePath("window.pem");
    writeCertFile(path, key.get());
    CertificateLoader loader(path.toUtf8().constData());

    time_t now = time(nullptr);
    loader.checkChertValidAt(&now);

    time_t later = now + 7200;
    try {
        loader.checkChertValidAt(&later);
        QFAIL("a time after notAfter passed");
    } catch (const std::runtime_error& error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Certificate has expired"));
    }
    time_t earlier = now - 7200;
    try {
        loader.checkChertValidAt(&earlier);
        QFAIL("a time before notBefore passed");
    } catch (const std::runtime_error& error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Certificate not yet valid"));
    }
}

QTEST_GUILESS_MAIN(TestCertificateLoader)
#include "test_certificate_loader.moc"

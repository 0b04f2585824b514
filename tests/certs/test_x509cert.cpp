#include "CertificateLoader.h"
#include "TimeScale.h"
#include "x509cert.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <ctime>

Q_DECLARE_METATYPE(X509Certificate::KeyType)

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDer(const std::vector<uint8_t>& der)
{
    const unsigned char* in = der.data();
    return X509Ptr(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
}

// "CN=a, OU=b, ..." in the order the name holds its entries.
QString nameText(const X509_NAME* name)
{
    QStringList parts;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        parts << QStringLiteral("%1=%2").arg(QLatin1String(OBJ_nid2sn(nid)),
                                             QString::fromUtf8(reinterpret_cast<char*>(utf8), length));
        OPENSSL_free(utf8);
    }
    return parts.join(QStringLiteral(", "));
}

// Seconds between the ASN.1 time and now (positive: in the future).
long secondsFromNow(const ASN1_TIME* at)
{
    int days = 0;
    int seconds = 0;
    ASN1_TIME_diff(&days, &seconds, nullptr, at);
    return static_cast<long>(days) * 86400 + seconds;
}

QString runOpenssl(const QStringList& arguments, int* exitCode)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    process.waitForFinished(lab::scaledMs(30000));
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAll());
}

// The text of the std::runtime_error the call throws; "(none)" when it throws nothing.
template <class Call>
QString thrownText(Call&& call)
{
    try {
        call();
    } catch (const std::runtime_error& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(none)");
}

} // namespace

class TestX509Certificate : public QObject {
    Q_OBJECT

private slots:
    void generatesSelfSignedCertificate_data();
    void generatesSelfSignedCertificate();
    void serialNumbersAreValidPositiveDer();
    void commonNameKeepsUtf8();
    void rejectsBadArguments_data();
    void rejectsBadArguments();
    void copiesAndMoves();
    void savesFiles();

private:
    QTemporaryDir dir;
};

void TestX509Certificate::generatesSelfSignedCertificate_data()
{
    QTest::addColumn<X509Certificate::KeyType>("keyType");
    QTest::addColumn<int>("keyId");
    QTest::addColumn<int>("signatureNid");
    QTest::addColumn<int>("days");

    QTest::newRow("EC, 1 day") << X509Certificate::KeyType::Ec << EVP_PKEY_EC << NID_ecdsa_with_SHA256 << 1;
    QTest::newRow("RSA, 30 days") << X509Certificate::KeyType::Rsa << EVP_PKEY_RSA << NID_sha256WithRSAEncryption << 30;
    QTest::newRow("Ed25519, 2 days") << X509Certificate::KeyType::Ed25519 << EVP_PKEY_ED25519 << NID_ED25519 << 2;
}

void TestX509Certificate::generatesSelfSignedCertificate()
{
    QFETCH(X509Certificate::KeyType, keyType);
    QFETCH(int, keyId);
    QFETCH(int, signatureNid);
    QFETCH(int, days);

    const X509Certificate generated("user1", days, keyType);
    X509Ptr cert = parseDer(generated.getCertDer());
    QVERIFY(cert);

    QCOMPARE(X509_get_version(cert.get()), 2L);
    QCOMPARE(X509_get_signature_nid(cert.get()), signatureNid);
    QCOMPARE(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())), keyId);
    if (keyId == EVP_PKEY_RSA)
        QCOMPARE(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
    if (keyId == EVP_PKEY_EC) {
        char curve[64] = {};
        EVP_PKEY_get_group_name(X509_get0_pubkey(cert.get()), curve, sizeof(curve), nullptr);
        QCOMPARE(QByteArray(curve), QByteArray("prime256v1"));
    }

    const QString expectedName = QStringLiteral("CN=user1, OU=Dev, L=City, O=Kavro, ST=MSK, C=RU");
    QCOMPARE(nameText(X509_get_subject_name(cert.get())), expectedName);
    QCOMPARE(nameText(X509_get_issuer_name(cert.get())), expectedName);

    const long slack = 120;
    QVERIFY(qAbs(secondsFromNow(X509_get0_notBefore(cert.get())) + 23 * 3600) < slack);
    QVERIFY(qAbs(secondsFromNow(X509_get0_notAfter(cert.get())) - days * 86400L) < slack);

    // PEM and DER forms describe the same objects, and the private key matches the certificate.
    QCOMPARE(QByteArray::fromStdString(generated.getCert()).startsWith("-----BEGIN CERTIFICATE-----"), true);
    std::string keyPem = generated.getPrivateKey();
    QVERIFY(keyPem.starts_with("-----BEGIN PRIVATE KEY-----"));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    QVERIFY(key);
    QCOMPARE(X509_check_private_key(cert.get(), key.get()), 1);
    const std::vector<uint8_t> keyDer = generated.getPrivateKeyDer();
    const unsigned char* keyIn = keyDer.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyFromDer(
        d2i_AutoPrivateKey(nullptr, &keyIn, static_cast<long>(keyDer.size())), EVP_PKEY_free);
    QVERIFY(keyFromDer);
    QCOMPARE(EVP_PKEY_eq(keyFromDer.get(), X509_get0_pubkey(cert.get())), 1);
    const std::vector<uint8_t> pubDer = generated.getPublicKeyDer();
    const unsigned char* pubIn = pubDer.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
        d2i_PUBKEY(nullptr, &pubIn, static_cast<long>(pubDer.size())), EVP_PKEY_free);
    QVERIFY(pub);
    QCOMPARE(EVP_PKEY_eq(pub.get(), X509_get0_pubkey(cert.get())), 1);
    QVERIFY(generated.getPublicKey().starts_with("-----BEGIN PUBLIC KEY-----"));

    // An independent verifier accepts the self-signed certificate.
    const QString certPath = dir.filePath(QStringLiteral("verify-%1.pem").arg(keyId));
    QFile file(certPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(generated.getCert()));
    file.close();
    int exitCode = 0;
    const QString output = runOpenssl({"verify", "-CAfile", certPath, certPath}, &exitCode);
    QVERIFY2(exitCode == 0, qPrintable(output));
}

void TestX509Certificate::serialNumbersAreValidPositiveDer()
{
    // A raw 20-byte draw is negative half the time and non-minimal DER once in 256 draws.
    for (int i = 0; i < 300; ++i) {
        const X509Certificate generated("serial", 1, X509Certificate::KeyType::Ed25519);
        X509Ptr cert = parseDer(generated.getCertDer());
        QVERIFY(cert);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
        unsigned char* der = nullptr;
        const int length = i2d_ASN1_INTEGER(serial, &der);
        // tag, length 20, then 20 content octets: the first positive and non-zero.
        QCOMPARE(length, 22);
        QCOMPARE(int(der[1]), 20);
        QVERIFY(der[2] != 0 && der[2] < 0x80);
        OPENSSL_free(der);
    }
}

void TestX509Certificate::commonNameKeepsUtf8()
{
    const std::string login = QStringLiteral("Иван.Петров").toStdString();
    const X509Certificate generated(login, 1, X509Certificate::KeyType::Ec);
    QCOMPARE(generated.getCommonName(), login);
    X509Ptr cert = parseDer(generated.getCertDer());
    QVERIFY(nameText(X509_get_subject_name(cert.get())).startsWith(QStringLiteral("CN=Иван.Петров, ")));
}

void TestX509Certificate::rejectsBadArguments_data()
{
    QTest::addColumn<qint64>("expiresAfter");
    QTest::addColumn<int>("keyType");
    QTest::addColumn<QString>("expected");

    const QString badDays = QStringLiteral("Failed to create certificate, expiresAfter must be greater than 0");
    QTest::newRow("zero days") << qint64(0) << 408 << badDays;
    QTest::newRow("negative days") << qint64(-5) << 1087 << badDays;
    QTest::newRow("unknown key type") << qint64(1) << 7 << QStringLiteral("Unsupported key type");
}

void TestX509Certificate::rejectsBadArguments()
{
    QFETCH(qint64, expiresAfter);
    QFETCH(int, keyType);
    QFETCH(QString, expected);
    try {
        X509Certificate generated("x", expiresAfter, static_cast<X509Certificate::KeyType>(keyType));
        QFAIL("constructor accepted bad arguments");
    } catch (const std::runtime_error& error) {
        QCOMPARE(QString::fromUtf8(error.what()), expected);
    }
}

void TestX509Certificate::copiesAndMoves()
{
    auto source = std::make_unique<X509Certificate>("copy", 1, X509Certificate::KeyType::Ec);
    const std::string pem = source->getCert();
    const std::string key = source->getPrivateKey();

    X509Certificate copy(*source);
    X509Certificate assigned("other", 1, X509Certificate::KeyType::Ed25519);
    assigned = *source;
    source.reset();
    QCOMPARE(copy.getCert(), pem);
    QCOMPARE(copy.getPrivateKey(), key);
    QCOMPARE(assigned.getCommonName(), std::string("copy"));

    X509Certificate moved(std::move(copy));
    QCOMPARE(moved.getCert(), pem);
    const QString noCertificate = QStringLiteral("Certificate object holds no certificate");
    QCOMPARE(thrownText([&] { copy.getCert(); }), noCertificate);
    QCOMPARE(thrownText([&] { copy.getPrivateKeyDer(); }), QStringLiteral("Certificate object holds no key"));

    X509Certificate target("target", 1, X509Certificate::KeyType::Ed25519);
    target = std::move(moved);
    QCOMPARE(target.getCert(), pem);
    QCOMPARE(thrownText([&] { moved.getCommonName(); }), noCertificate);
}

void TestX509Certificate::savesFiles()
{
    X509Certificate generated("files", 1, X509Certificate::KeyType::Rsa);

    // An existing world-readable file is narrowed to the owner when it receives a key.
    const QString pemPath = dir.filePath(QStringLiteral("saved.pem"));
    QFile existing(pemPath);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old content that is longer than nothing");
    existing.close();
    QVERIFY(::chmod(pemPath.toUtf8().constData(), 0644) == 0);

    generated.saveToPemFile(pemPath.toStdString());
    struct stat info {};
    QCOMPARE(::stat(pemPath.toUtf8().constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QFile saved(pemPath);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray::fromStdString(generated.getPrivateKey() + generated.getCert()));

    // The loader reads the file back as a Device VPN certificate.
    CertificateLoader loader(pemPath.toUtf8().constData());
    QCOMPARE(loader.getCertificate().toPem(), QByteArray::fromStdString(generated.getCert()));
    QVERIFY(!loader.getPrivateKey().isNull());

    const QString derPath = dir.filePath(QStringLiteral("saved.der"));
    generated.saveToDerFile(derPath.toStdString());
    QFile der(derPath);
    QVERIFY(der.open(QIODevice::ReadOnly));
    const std::vector<uint8_t> expected = generated.getCertDer();
    QCOMPARE(der.readAll(), QByteArray(reinterpret_cast<const char*>(expected.data()), qsizetype(expected.size())));

    const QString missing = dir.filePath(QStringLiteral("no/such/dir.pem"));
    QCOMPARE(thrownText([&] { generated.saveToPemFile(missing.toStdString()); }),
             QStringLiteral("Can't open file: %1 No such file or directory").arg(missing));
}

QTEST_GUILESS_MAIN(TestX509Certificate)
#include "test_x509cert.moc"

/*
 * Feeds a certificate profile from JSON and from the settings file, then checks which certificate
 * and key it holds. Certificates are generated as PEM files in a temporary folder, and their
 * common name tells which version was loaded. The same folder holds the settings file, so the
 * environment set up in initTestCase has to be in place before a profile is saved or loaded. The
 * tests separate two things that are easily confused: the data a profile remembers, and whether a
 * certificate is loaded for it.
 */
#include "CertProfileInfo.h"
#include "x509cert.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class TestCertProfile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void jsonFormHoldsExactlyThreeKeys();
    void fromJsonLoadsTheCertificate();
    void fromJsonKeepsMissingKeysAndReloads();
    void unloadableCertificateLeavesNoLoader();
    void settingsRoundTrip();

private:
    QString writeCertificate(const char* file, const std::string& commonName);

    QTemporaryDir dir;
};

void TestCertProfile::initTestCase()
{
    // The service's settings of this run live in a folder of the test's own.
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
    // Together with the configuration folder these two names determine the path of the settings
    // file, which settingsRoundTrip opens directly. Changing either one means changing the path
    // there as well.
    QCoreApplication::setOrganizationName(QStringLiteral("Kavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Agent"));
}

// The single file has to carry both the certificate and its private key, as the profile gets both
// from one path. Writing to a name already used replaces the file, which the reload test relies
// on.
QString TestCertProfile::writeCertificate(const char* file, const std::string& commonName)
{
    const QString path = dir.filePath(QString::fromLatin1(file));
    X509Certificate(commonName, 30, X509Certificate::KeyType::Rsa).saveToPemFile(path.toStdString());
    return path;
}

void TestCertProfile::jsonFormHoldsExactlyThreeKeys()
{
    CertProfileInfo profile;
    // Comparing the whole compact text catches an added key as well as a missing one. The order is
    // stable because QJsonObject keeps its keys sorted.
    QCOMPARE(QJsonDocument(profile.toJson()).toJson(QJsonDocument::Compact),
             QByteArray(R"({"enabled":false,"host":"","localCertificate":""})"));
    QVERIFY(!profile.isValid());
    QVERIFY(profile.getCertData().isNull());
    QVERIFY(profile.getPrivateKeyData().isNull());
}

void TestCertProfile::fromJsonLoadsTheCertificate()
{
    const QString path = writeCertificate("device.pem", "machine-1");
    CertProfileInfo profile;
    profile.fromJson(QJsonObject{{"localCertificate", path}, {"enabled", true}, {"host", "utm.corp.test"}});

    QVERIFY(profile.isValid());
    QVERIFY(profile.isEnabled());
    // The host lands in a member separate from the one in the base class, which is why the later
    // check has to name ProfileInfoBase::host explicitly to see that it stayed empty.
    QCOMPARE(profile.getHost(), QStringLiteral("utm.corp.test"));
    QCOMPARE(profile.getCertData().subjectInfo(QSslCertificate::CommonName), QStringList{"machine-1"});
    QVERIFY(!profile.getPrivateKeyData().isNull());
    QCOMPARE(profile.toJson(), (QJsonObject{{"localCertificate", path}, {"enabled", true}, {"host", "utm.corp.test"}}));
    // The base's fields stay empty.
    QVERIFY(profile.ProfileInfoBase::host.isEmpty() && profile.login.isEmpty());

    // A value of the wrong type reads as false.
    profile.fromJson(QJsonObject{{"enabled", "yes"}});
    QVERIFY(!profile.isEnabled());
}

void TestCertProfile::fromJsonKeepsMissingKeysAndReloads()
{
    const QString path = writeCertificate("reload.pem", "before");
    CertProfileInfo profile;
    profile.fromJson(QJsonObject{{"localCertificate", path}, {"enabled", false}, {"host", "h1"}});
    QCOMPARE(profile.getCertData().subjectInfo(QSslCertificate::CommonName), QStringList{"before"});

    // Loaded even while disabled, and again from the old path when only "enabled" arrives.
    writeCertificate("reload.pem", "after");
    // The path does not change here, only the contents of the file. The common name "after"
    // therefore proves that fromJson reads the file again even when the path is not among the keys
    // it receives.
    profile.fromJson(QJsonObject{{"enabled", true}});
    QCOMPARE(profile.localCertificate, path);
    QCOMPARE(profile.getHost(), QStringLiteral("h1"));
    QCOMPARE(profile.getCertData().subjectInfo(QSslCertificate::CommonName), QStringList{"after"});
}

void TestCertProfile::unloadableCertificateLeavesNoLoader()
{
    const QString path = writeCertificate("good.pem", "good");
    CertProfileInfo profile;
    profile.fromJson(QJsonObject{{"localCertificate", path}, {"enabled", true}});
    QVERIFY(profile.isValid());

    // The expected warning has to be announced before the call that logs it, and the test fails if
    // it does not come. A pattern is used because the error number is not fixed.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Error loading certificate and private key data: "
                                                           "SSL_CTX_use_certificate_file failed, error 0x[ 0-9a-f]{8}$")));
    profile.fromJson(QJsonObject{{"localCertificate", dir.filePath(QStringLiteral("missing.pem"))}});
    // The certificate loaded from good.pem must not survive the failed load, or the profile would
    // go on presenting a certificate that no longer matches its path.
    QVERIFY(!profile.isValid());
    QVERIFY(profile.getCertData().isNull());
}

void TestCertProfile::settingsRoundTrip()
{
    const QString path = writeCertificate("stored.pem", "stored");
    CertProfileInfo written;
    written.fromJson(QJsonObject{{"localCertificate", path}, {"enabled", true}, {"host", "utm.corp.test"}});
    written.save();

    // The file is opened right after save(), past the settings object, so the values must already
    // be on disk when save() returns.
    QFile file(dir.filePath(QStringLiteral("config/Kavro/Agent.conf")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY(stored.contains("[device]"));
    QVERIFY(stored.contains("enabled=true"));
    QVERIFY(stored.contains("host=utm.corp.test"));

    CertProfileInfo read;
    read.load();
    QCOMPARE(read.toJson(), written.toJson());
    QVERIFY(read.isValid());

    // Switched off, the profile keeps its data but holds no certificate.
    read.setEnabled(false);
    read.save();
    CertProfileInfo disabled;
    // This profile first gets a loaded certificate so that load() has something to drop. Its own
    // enabled flag is still false at this point: fromJson loads the certificate regardless of the
    // flag, whereas load() with a stored false leaves none.
    disabled.fromJson(QJsonObject{{"localCertificate", path}});
    QVERIFY(disabled.isValid());
    disabled.load();
    QVERIFY(!disabled.isValid());
    QCOMPARE(disabled.localCertificate, path);
}

QTEST_GUILESS_MAIN(TestCertProfile)
#include "test_cert_profile.moc"

/*
 * Checks, run by run, what an administrator's command sends to the service, what it logs and which
 * code it ends with. Rows of options go through runAdministrator(), which turns the finished
 * signal into a number; the tests then compare the captured critical messages and the list of
 * requests the fake service received. The print test drives the run directly, since it has to act
 * between request and end. All of it uses the fixed path /tmp/Kavro, so main() enters a private
 * /tmp before the test object is made.
 */
#include "AdministratorRun.h"
#include "FakeService.h"
#include "LogCapture.h"
#include "Prerequisite.h"
#include "PrivateTmp.h"
#include "TimeScale.h"
#include "../certs/CertFileFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using AdminOptions = QList<std::pair<QString, QString>>;

namespace {

// The same 2000 ms that the expected failure text names; change both together.
constexpr int AnswerTimeoutMs = 2000;

QJsonObject jsonObject(const char* text)
{
    // Text that does not parse gives an empty object, so a typo in an expected request shows up as
    // a failed comparison.
    return QJsonDocument::fromJson(text).object();
}

// Runs an administrator run with the options until it reports its end; -99 when it does not.
int runAdministrator(const AdminOptions& options, int timeoutMs)
{
    AdministratorRun run(options);
    int status = -99;
    // Counted rather than flagged, so that a second end is noticed. A run that reports 1 twice
    // gives endings == 2 and the result -98, which fails a comparison with 1.
    int endings = 0;
    QObject::connect(&run, &AdministratorRun::finished, &run, [&](int code) {
        status = code;
        ++endings;
    });
    // Started after the connection is made, so an end reported from inside start() is counted as
    // well.
    run.start();
    if (!QTest::qWaitFor([&] { return endings > 0; }, lab::scaledMs(timeoutMs)))
        return -99;
    // A run reports its end once, whatever follows: after its end it emits nothing to wait for.
    lab::quietPeriod(100);
    return endings == 1 ? status : -98;
}

} // namespace

// The administrator's one-request runs against a fake service on a private "/tmp/Kavro".
class TestAdministratorRun : public QObject {
    Q_OBJECT

    QTemporaryDir files;

    // Writes a certificate file whose flaws come from the options and returns its full path. The
    // file stays in the shared temporary folder, because the data function creates it and the test
    // reads it later.
    QString certificateFile(const char* name, const certfixture::Options& options)
    {
        const QString path = files.filePath(QLatin1String(name));
        const certfixture::Pkey key = certfixture::ecKey();
        certfixture::writeCertFile(path, key.get(), options);
        return path;
    }

private slots:
    void initTestCase()
    {
        // main() merely prints a message when the private /tmp cannot be had, so the requirement
        // is enforced here, before a test removes or opens /tmp/Kavro.
        KAVRO_REQUIRE(lab::insidePrivateTmp(), "needs root for a private /tmp");
        QVERIFY(files.isValid());
    }

    void requestWithoutAnswer_data()
    {
        QTest::addColumn<AdminOptions>("options");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("failure");
        const QString general = QStringLiteral("Unable to get response from service. Timeout 2000 ms");
        QTest::newRow("reset") << AdminOptions{{"reset-json-config", "1"}}
                               << jsonObject(R"({"message_type":8})") << general;
        // Two options given together become one request, and the word FALSE is read whatever its
        // case. The next row leaves the host out, and its request has no host key at all.
        QTest::newRow("device vpn change")
            << AdminOptions{{"set-enable-devicevpn", "FALSE"}, {"set-devicevpn-host", "h"}}
            << jsonObject(R"({"type":"devicevpn_config_set","device_vpn_config_object":{"enabled":false,"host":"h"}})")
            << general;
        QTest::newRow("switched off by no")
            << AdminOptions{{"set-enable-devicevpn", "no"}}
            << jsonObject(R"({"type":"devicevpn_config_set","device_vpn_config_object":{"enabled":false}})") << general;
        // The reset wins over a path given with it, and is sent: the service forgets the certificate.
        QTest::newRow("reset certificate path")
            << AdminOptions{{"set-devicevpn-cert-path", "/x"}, {"reset-devicevpn-cert-path", "1"}}
            << jsonObject(R"({"type":"devicevpn_config_set","device_vpn_config_object":{"localCertificate":""}})")
            << general;
        // Sits exactly on the size limit. The wrapping {"a":" and "} take 6 + 2 = 8 bytes, so
        // 1048576 - 8 letters make a document of 1048576 bytes, which is still sent. This request
        // also has a failure text of its own, without the timeout.
        QTest::newRow("largest configuration")
            << AdminOptions{{"set-json-config", files.filePath("largest.json")}}
            << QJsonObject{{"message_type", 7}, {"message", QJsonObject{{"a", QString(1024 * 1024 - 8, 'x')}}}}
            << QStringLiteral("Unable to get response from service for JSON config request");
    }

    void requestWithoutAnswer()
    {
        QFETCH(AdminOptions, options);
        QFETCH(QJsonObject, request);
        QFETCH(QString, failure);
        // The failure text is complete as it stands; filling in what it lacks is a fault.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("QString::arg")));
        // The data row holds just the path; the file is written here, before the run that reads
        // it. The other rows write it too and do not use it.
        QFile largest(files.filePath("largest.json"));
        QVERIFY(largest.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray document = "{\"a\":\"" + QByteArray(1024 * 1024 - 8, 'x') + "\"}";
        // Guards the arithmetic: a document one byte off would no longer test the limit.
        QCOMPARE(document.size(), 1024 * 1024);
        largest.write(document);
        largest.close();

        // Listens and takes the request but is given no answer to send, so the run can end by its
        // own timeout alone.
        lab::FakeService service;
        QVERIFY(service.listen());
        lab::LogCapture log(QStringLiteral("kavroAuthorization"));
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(runAdministrator(options, 6000), 1);
        // Shows that the run really waited instead of giving up at once. The bound is 2000 - 100 =
        // 1900 ms; Qt's coarse timers may be 5 percent off, which is 100 ms here.
        QVERIFY(elapsed.elapsed() >= AnswerTimeoutMs - 100);
        // The whole list is compared, so an additional critical message fails the test, as does a
        // second request in the next line.
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{failure});
        QCOMPARE(service.received, QList<QJsonObject>{request});
    }

    void failsBeforeSending_data()
    {
        QTest::addColumn<AdminOptions>("options");
        QTest::addColumn<QString>("fileContent");
        QTest::addColumn<QString>("failure");
        const QString path = files.filePath("config.json");
        // One byte over the limit: 1048576 - 7 letters plus the 8 bytes around them make 1048577.
        // Together with the "largest configuration" row it pins the limit from both sides.
        QTest::newRow("configuration too large")
            << AdminOptions{{"set-json-config", path}}
            << QString("{\"a\":\"" + QString(1024 * 1024 - 7, 'x') + "\"}") << "JSON config file is too large: " + path;
        // [1,2] is valid JSON but an array. The parser therefore has no error to report, and the
        // expected text ends in "no error occurred".
        QTest::newRow("configuration not an object") << AdminOptions{{"set-json-config", path}}
                                                     << "[1,2]" << "Failed to create JSON config from file: " + path + " Error: no error occurred";
        // The path names a file that is not created; the empty content of this row goes into
        // config.json, which the run does not read.
        QTest::newRow("configuration missing")
            << AdminOptions{{"set-json-config", files.filePath("missing.json")}} << ""
            << "Error loading JSON config file: " + files.filePath("missing.json");
        QTest::newRow("empty certificate path") << AdminOptions{{"set-devicevpn-cert-path", ""}} << ""
                                                << "Certificate file path is missing";
        QTest::newRow("switch word not understood") << AdminOptions{{"set-enable-devicevpn", "enable"}} << ""
                                                    << "Invalid value 'enable' for set-enable-devicevpn: use "
                                                       "true/false, yes/no, on/off or 1/0";
    }

    void failsBeforeSending()
    {
        QFETCH(AdminOptions, options);
        QFETCH(QString, fileContent);
        QFETCH(QString, failure);
        // Rewritten for each row, so no content is left over from the row before.
        QFile file(files.filePath("config.json"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(fileContent.toUtf8());
        file.close();

        // A service is listening although nothing should arrive. Without it, the empty list
        // checked at the end would prove nothing, since there would be nobody to receive a
        // request.
        lab::FakeService service;
        QVERIFY(service.listen());
        lab::LogCapture log(QStringLiteral("kavroAuthorization"));
        QCOMPARE(runAdministrator(options, 3000), 1);
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{failure});
        QVERIFY(service.received.isEmpty());
    }

    // A certificate that does not load is refused before anything is sent, and the text says what
    // is wrong with the file before the loader's call and code.
    void certificateProblemsAreNamed_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("loaderCall");
        certfixture::Options withoutKey;
        withoutKey.writeKey = false;
        certfixture::Options encrypted;
        encrypted.encryptKey = true;
        // keyInFile holds a bare pointer to this key, so the key has to live until
        // certificateFile() has written foreign.pem. The certificate in that file is made with the
        // key from certificateFile(), which is why the two do not match.
        const certfixture::Pkey otherKey = certfixture::ecKey();
        certfixture::Options foreignKey;
        foreignKey.keyInFile = otherKey.get();
        QTest::newRow("missing") << files.filePath("none.pem") << "the file does not exist"
                                 << "SSL_CTX_use_certificate_file failed";
        QTest::newRow("key left out") << certificateFile("nokey.pem", withoutKey)
                                      << "the file holds no private key (the certificate and its key belong in one PEM file)"
                                      << "SSL_CTX_use_PrivateKey_file failed";
        QTest::newRow("key with passphrase") << certificateFile("encrypted.pem", encrypted)
                                             << "the private key is protected by a passphrase"
                                             << "SSL_CTX_use_PrivateKey_file failed";
        QTest::newRow("key of another certificate") << certificateFile("foreign.pem", foreignKey)
                                                    << "the private key does not belong to the certificate"
                                                    << "SSL_CTX_use_PrivateKey_file failed";
        QFile text(files.filePath("text.pem"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a certificate\n");
        // Closing flushes the text to disk before the test reads the file.
        text.close();
        QTest::newRow("not PEM") << text.fileName() << "the file holds no PEM certificate"
                                 << "SSL_CTX_use_certificate_file failed";
    }

    void certificateProblemsAreNamed()
    {
        QFETCH(QString, path);
        QFETCH(QString, problem);
        QFETCH(QString, loaderCall);
        lab::FakeService service;
        QVERIFY(service.listen());
        lab::LogCapture log(QStringLiteral("kavroAuthorization"));
        QCOMPARE(runAdministrator({{"set-devicevpn-cert-path", path}}, 3000), 1);
        const QStringList critical = log.messages(QtCriticalMsg);
        // Checked before first() is used below: QCOMPARE leaves the function when the count is
        // wrong, and an empty list has no first element.
        QCOMPARE(critical.size(), 1);
        // The inserted texts are escaped so that dots and brackets in them match literally. The
        // replacement comes after the escaping, because its own brackets and bar have to stay
        // active: a key problem may be reported by either of the two calls. The code is matched as
        // eight characters, hex digits or padding spaces.
        const QRegularExpression expected(QStringLiteral("^Error loading certificate file: %1: %2 \\(%3, error 0x[ 0-9a-f]{8}\\)$")
                                              .arg(QRegularExpression::escape(path), QRegularExpression::escape(problem),
                                                   QRegularExpression::escape(loaderCall).replace(
                                                       QLatin1String("SSL_CTX_use_PrivateKey_file"),
                                                       QLatin1String("(SSL_CTX_use_PrivateKey_file|X509_check_private_key)"))));
        QVERIFY2(expected.match(critical.first()).hasMatch(), qPrintable(critical.first()));
        QVERIFY(service.received.isEmpty());
    }

    // Every run ends when no service listens: none waits for one that may never come.
    void endsWithoutService_data()
    {
        QTest::addColumn<AdminOptions>("options");
        // The rows cover printing, resetting and changing, with both requests that would wait for
        // an answer and all of them expected to end the same way.
        QTest::newRow("print device vpn") << AdminOptions{{"print-devicevpn-config", "1"}};
        QTest::newRow("print json config") << AdminOptions{{"print-json-config", "1"}};
        QTest::newRow("reset json config") << AdminOptions{{"reset-json-config", "1"}};
        QTest::newRow("device vpn host") << AdminOptions{{"set-devicevpn-host", "h"}};
        QTest::newRow("device vpn switch") << AdminOptions{{"set-enable-devicevpn", "true"}};
        QTest::newRow("certificate reset") << AdminOptions{{"reset-devicevpn-cert-path", "1"}};
    }

    void endsWithoutService()
    {
        QFETCH(AdminOptions, options);
        // Clears what an earlier fake service may have left at the path, so there is nothing to
        // connect to.
        QFile::remove(QStringLiteral("/tmp/Kavro"));
        lab::LogCapture log(QStringLiteral("kavroAuthorization"));
        QCOMPARE(runAdministrator(options, 3000), 1);
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{"Unable to connect to the service"});
    }

    // A print waits for its answer, prints it and ends with 0; a service that hangs up first
    // ends the run with 1 instead of leaving it waiting.
    void printEndsByTheAnswerOrTheHangUp()
    {
        {
            // The inner block ends this service and its run before the second pair is made, as
            // both services use the same path.
            lab::FakeService service;
            QVERIFY(service.listen());
            AdministratorRun run(AdminOptions{{"print-devicevpn-config", "1"}});
            QSignalSpy finished(&run, &AdministratorRun::finished);
            run.start();
            // The answer is held back until the request is in, which proves that the run asked
            // before it was told.
            QVERIFY(service.waitForCount(1));
            QCOMPARE(service.received.first(), jsonObject(R"({"type":"devicevpn_config_get"})"));
            // The printed configuration is logged under a different category from the failures,
            // hence a capture of its own.
            lab::LogCapture log(QStringLiteral("kavroProfileAuthorization"));
            service.send(jsonObject(R"({"message_type":2,"device_vpn_config_object":{"host":"h"}})"));
            QVERIFY(finished.wait(lab::scaledMs(2000)));
            QCOMPARE(finished.first().first().toInt(), 0);
            // What is printed is the inner object in compact form, without the message_type around
            // it.
            QCOMPARE(log.messages(QtInfoMsg), QStringList{R"(DeviceVpn config: {"host":"h"})"});
        }
        lab::FakeService service;
        QVERIFY(service.listen());
        AdministratorRun run(AdminOptions{{"print-devicevpn-config", "1"}});
        QSignalSpy finished(&run, &AdministratorRun::finished);
        lab::LogCapture log(QStringLiteral("kavroAuthorization"));
        run.start();
        QVERIFY(service.waitForCount(1));
        // Hangs up once the request has arrived, so the run is already waiting for its answer. The
        // expected text tells this end from the timeout, which would also give 1.
        service.dropClient();
        QVERIFY(finished.wait(lab::scaledMs(2000)));
        QCOMPARE(finished.first().first().toInt(), 1);
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{"The service closed the connection without an answer"});
    }
};

int main(int argc, char** argv)
{
    QString error;
    // Has to come before the test object, whose QTemporaryDir makes its folder on construction: a
    // /tmp exchanged afterwards would hide a folder that lies in it. A failure does not stop the
    // program here; initTestCase() deals with it.
    if (!lab::enterPrivateTmp(&error))
        std::fprintf(stderr, "no private /tmp: %s\n", qPrintable(error));
    QCoreApplication app(argc, argv);
    TestAdministratorRun test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_administrator_run.moc"

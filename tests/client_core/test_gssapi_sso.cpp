#include "AgentTranslator.h"
#include "GssapiSSOAuthorization.h"
#include "KerberosRealm.h"

#include <QCoreApplication>
#include <QTest>
#include <QTranslator>

// Reaches the steps that the token dialogue calls in its own order.
class SteppedSSO : public GssapiSSOAuthorization {
public:
    using GssapiSSOAuthorization::genFirstToken;
    using GssapiSSOAuthorization::genTokenInternal;
};

class TestGssapiSSO : public QObject {
    Q_OBJECT

    KerberosRealm realm;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(realm.start(&error), qPrintable(error));
    }

    void activeProfileIsTheCredentialsPrincipal()
    {
        GssapiSSOAuthorization sso;
        QString user;
        QString domain;
        QVERIFY(sso.getActiveSSOProfile(user, domain));
        QCOMPARE(user, QStringLiteral("alice"));
        QCOMPARE(domain, QStringLiteral("TEST.LOCAL"));
    }

    void firstTokenForTheUtmIsAccepted()
    {
        GssapiSSOAuthorization sso;
        QString token;
        QString error;
        QCOMPARE(sso.genToken(QStringLiteral("utm.test"), QString(), token, error), SSOAuthorization::Complete);
        QVERIFY(!token.isEmpty());
        QString acceptError;
        QCOMPARE(realm.accept(token, &acceptError), QStringLiteral("alice@TEST.LOCAL"));

        // A complete context serves no further request.
        QString again;
        QCOMPARE(sso.genToken(QString(), token, again, error), SSOAuthorization::Failed);
        QCOMPARE(error, QStringLiteral("Invalid SSO authorization state - impossible to generate token"));
        QVERIFY(again.isEmpty());
    }

    void bothNameFormsReachTheUtmsService_data()
    {
        // genFirstToken tries the host-based form first and the principal form when it fails.
        QTest::addColumn<QString>("name");
        QTest::newRow("host-based") << "HTTP@utm.test";
        QTest::newRow("principal, the fallback") << "HTTP/utm.test";
    }

    void bothNameFormsReachTheUtmsService()
    {
        QFETCH(QString, name);
        GssapiSSOAuthorization sso;
        QString token;
        QString error;
        QCOMPARE(sso.genFirstTokenForSPN(name, token, error), SSOAuthorization::Complete);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QString acceptError;
        QCOMPARE(realm.accept(token, &acceptError), QStringLiteral("alice@TEST.LOCAL"));
    }

    void unknownServiceFailsWithTheLastAttemptsText_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::newRow("no such host") << "nowhere.test";
        QTest::newRow("local host") << "";
    }

    void unknownServiceFailsWithTheLastAttemptsText()
    {
        QFETCH(QString, domain);
        GssapiSSOAuthorization sso;
        QString token;
        QString error;
        QCOMPARE(sso.genToken(domain, QString(), token, error), SSOAuthorization::Failed);
        QVERIFY(token.isEmpty());
        QVERIFY2(error.startsWith(QStringLiteral("genTokenInternal: gss_init_sec_context failed, error: ")),
                 qPrintable(error));
        QCOMPARE(sso.getState(), SSOAuthorization::Failed);
        QCOMPARE(sso.genToken(QStringLiteral("utm.test"), QString(), token, error), SSOAuthorization::Failed);
        QCOMPARE(error, QStringLiteral("Invalid SSO authorization state - impossible to generate token"));
    }

    void invalidStateTextIsTranslated()
    {
        QTranslator* russian = AgentTranslator::getTranslator(QStringLiteral("ru_RU"));
        QVERIFY(russian);
        QCoreApplication::installTranslator(russian);
        GssapiSSOAuthorization sso;
        QString token;
        QString error;
        sso.genToken(QStringLiteral("nowhere.test"), QString(), token, error);
        sso.genToken(QStringLiteral("nowhere.test"), QString(), token, error);
        QCoreApplication::removeTranslator(russian);
        delete russian;
        QCOMPARE(error, QStringLiteral("SSO авторизация в некорректном состоянии - невозможно сгенерировать токен"));
    }

    void stepsRefuseWhatTheyCannotUse()
    {
        SteppedSSO sso;
        QString token;
        QString error;
        QCOMPARE(sso.genFirstToken(QStringLiteral("utm.test"), token, error), SSOAuthorization::Complete);
        // Handles of an earlier first step are released, not reused.
        error = QStringLiteral("unchanged");
        QCOMPARE(sso.genFirstToken(QStringLiteral("utm.test"), token, error), SSOAuthorization::Failed);
        QCOMPARE(error, QStringLiteral("unchanged"));
        // A continuation token must be base64 text, as the client's own are.
        QCOMPARE(sso.genTokenInternal(QStringLiteral("not base64!"), token, error), SSOAuthorization::Failed);
        QCOMPARE(error, QStringLiteral("genTokenInternal: the access token is not base64 text"));
    }

    void errorTextNamesBothStatuses()
    {
        const QString text = gss_utils::errorStr("f", "gss_call", GSS_S_BAD_NAME, 0);
        QVERIFY2(text.startsWith(QStringLiteral("f: gss_call failed, error: ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("name")), qPrintable(text));
    }

    void noCredentialMeansNoProfile()
    {
        realm.forgetCredentials();
        GssapiSSOAuthorization sso;
        QString user = QStringLiteral("stale");
        QString domain = QStringLiteral("stale");
        QVERIFY(!sso.getActiveSSOProfile(user, domain));
        QVERIFY(user.isEmpty());
        QVERIFY(domain.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestGssapiSSO)
#include "test_gssapi_sso.moc"

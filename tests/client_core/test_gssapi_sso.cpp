/*
 * Checks how the client gets Kerberos tokens for the UTM, partly against a test realm that accepts
 * real tokens and partly against a scripted double that needs no mechanism. A request enters
 * through genToken, which runs the first step for a new context, feeds later replies to
 * continuation steps, and refuses everything once a step has completed or failed. The realm is
 * started once and its credential is shared by the tests, so the test that discards it has to come
 * last. The scripted double covers longer exchanges and records what reached the steps.
 */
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

// A token context whose steps give scripted results and record what they were fed, for the
// continuation steps, which a Kerberos mechanism without mutual authentication never asks for.
class ScriptedSSO : public SSOAuthorization {
public:
    explicit ScriptedSSO(QList<int> results)
        : results(std::move(results))
    {
    }
    bool getActiveSSOProfile(QString&, QString&) override { return false; }

    QList<int> results;
    QStringList fed; // the domain of the first step, then the token of each continuation
    int cleanups = 0;

protected:
    int genFirstToken(const QString& domain, QString& outToken, QString&) override
    {
        fed << domain;
        return next(outToken);
    }
    int genTokenInternal(const QString& token, QString& outToken, QString& error) override
    {
        fed << token;
        // The result is only peeked at here, and next() removes it. value(0) gives 0 on an empty
        // list, while takeFirst() needs an element.
        if (results.value(0) == Failed)
            error = QStringLiteral("step refused");
        return next(outToken);
    }
    void cleanup() override { ++cleanups; }

private:
    // Each step records its input before it calls this, so the token number is the count of inputs
    // so far: the first step yields T1, the next T2. The script must hold one result for each step
    // that is to run, because takeFirst() requires a list that is not empty.
    int next(QString& outToken)
    {
        outToken = QStringLiteral("T%1").arg(fed.size());
        return results.takeFirst();
    }
};

class TestGssapiSSO : public QObject {
    Q_OBJECT

    KerberosRealm realm;

private slots:
    // Qt Test runs no test function after a failed initTestCase(), so a realm that does not start
    // ends the run with its own error text.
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

    // Mutual authentication: the first token asks for the UTM's proof, which completes the
    // context; a reply that is not the UTM's fails it.
    void mutualExchangeWithTheUtm_data()
    {
        QTest::addColumn<bool>("genuineReply");
        QTest::newRow("the UTM's reply") << true;
        QTest::newRow("a forged reply") << false;
    }

    void mutualExchangeWithTheUtm()
    {
        QFETCH(bool, genuineReply);
        GssapiSSOAuthorization sso;
        QString token;
        QString error;
        QCOMPARE(sso.genToken(QStringLiteral("utm.test"), QString(), token, error), SSOAuthorization::ContinueNeeded);
        QVERIFY(!token.isEmpty());
        QString acceptError;
        QString reply;
        QCOMPARE(realm.accept(token, &acceptError, &reply), QStringLiteral("alice@TEST.LOCAL"));
        QVERIFY(!reply.isEmpty());
        if (!genuineReply) {
            // A reply of another context of the same service: well formed, but not this one's.
            GssapiSSOAuthorization other;
            QString otherToken;
            // Accepting the second context's token overwrites reply, so what sso receives below
            // answers the request of other.
            QCOMPARE(other.genToken(QStringLiteral("utm.test"), QString(), otherToken, error), SSOAuthorization::ContinueNeeded);
            QVERIFY(!realm.accept(otherToken, &acceptError, &reply).isEmpty());
        }

        QString last;
        // The earlier calls were given the same variable. Cleared, it shows what the continuation
        // alone writes, which must be nothing on success.
        error.clear();
        // The domain matters to the first step only, so the continuation leaves it empty and
        // passes just the reply.
        QCOMPARE(sso.genToken(QString(), reply, last, error),
                 genuineReply ? SSOAuthorization::Complete : SSOAuthorization::Failed);
        QVERIFY(last.isEmpty()); // nothing more to send
        if (genuineReply)
            QVERIFY2(error.isEmpty(), qPrintable(error));
        else
            QVERIFY2(error.startsWith(QStringLiteral("genTokenInternal: gss_init_sec_context failed, error: ")),
                     qPrintable(error));

        // An ended context serves no further request.
        QCOMPARE(sso.genToken(QString(), reply, last, error), SSOAuthorization::Failed);
        QCOMPARE(error, QStringLiteral("Invalid SSO authorization state - impossible to generate token"));
    }

    void bothNameFormsReachTheUtmsService_data()
    {
        // genFirstToken tries the host-based form first and the principal form when it fails.
        QTest::addColumn<QString>("name");
        // Qt Test stores a string literal streamed into a row as a QString, which is what the
        // column and QFETCH expect.
        QTest::newRow("host-based") << "HTTP@utm.test";
        QTest::newRow("principal, the fallback") << "HTTP/utm.test";
    }

    // Calls the step for a single name directly, so neither form can hide behind the other as it
    // could through genFirstToken. The context completes with its first token here, which is why
    // accept() is not asked for a reply.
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

    void continuationSteps_data()
    {
        QTest::addColumn<QList<int>>("results"); // of the first step, then of each continuation
        QTest::addColumn<int>("cleanups");
        // As the row names tell, 1 asks for another token, 2 completes and -1 fails. Only the
        // failing row expects cleanup() to have run.
        QTest::newRow("one continuation, then complete") << QList<int>{1, 2} << 0;
        QTest::newRow("two continuations, then complete") << QList<int>{1, 1, 2} << 0;
        QTest::newRow("the continuation fails") << QList<int>{1, -1} << 1;
    }

    void continuationSteps()
    {
        // Each UTM token goes to the next step until one completes or fails; after that no step
        // runs again and the text says why.
        QFETCH(QList<int>, results);
        QFETCH(int, cleanups);
        // The constructor takes its list by value, so the steps use up that copy while results
        // stays whole for the comparisons below.
        ScriptedSSO sso(results);
        QString token;
        QString error;
        QCOMPARE(sso.genToken(QStringLiteral("utm.test"), QString(), token, error), results.first());
        QCOMPARE(token, QStringLiteral("T1"));
        for (qsizetype step = 1; step < results.size(); ++step) {
            // With results 1, 1, 2 the first call has fed utm.test; step 1 feeds U1 and gets 1,
            // step 2 feeds U2 and gets 2. The domain passed here must not turn up in fed.
            QCOMPARE(sso.genToken(QStringLiteral("ignored.test"), QStringLiteral("U%1").arg(step), token, error),
                     results.at(step));
            QCOMPARE(sso.getState(), results.at(step));
        }
        QStringList expected{QStringLiteral("utm.test")};
        for (qsizetype step = 1; step < results.size(); ++step)
            expected << QStringLiteral("U%1").arg(step);
        QCOMPARE(sso.fed, expected);
        QCOMPARE(sso.cleanups, cleanups);
        if (results.last() == SSOAuthorization::Failed)
            QCOMPARE(error, QStringLiteral("step refused"));

        // The script is used up by now, so this must be refused before a step is reached. The
        // unchanged fed list below proves that.
        QCOMPARE(sso.genToken(QStringLiteral("utm.test"), QStringLiteral("late"), token, error), SSOAuthorization::Failed);
        QCOMPARE(error, QStringLiteral("Invalid SSO authorization state - impossible to generate token"));
        QCOMPARE(sso.fed, expected);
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
        // A failed first step is final too: even the host that works in other tests is refused on
        // the same object.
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
        // The first call fails on the unknown host and leaves the object in its failed state; the
        // second then produces the text under test.
        sso.genToken(QStringLiteral("nowhere.test"), QString(), token, error);
        sso.genToken(QStringLiteral("nowhere.test"), QString(), token, error);
        // The translator is removed before the comparison because a failing QCOMPARE returns at
        // once and would leave later tests with Russian texts.
        QCoreApplication::removeTranslator(russian);
        delete russian;
        QCOMPARE(error, QStringLiteral("SSO авторизация в некорректном состоянии - невозможно сгенерировать токен"));
    }

    void stepsRefuseWhatTheyCannotUse()
    {
        SteppedSSO sso;
        QString token;
        QString error;
        QCOMPARE(sso.genFirstToken(QStringLiteral("utm.test"), token, error), SSOAuthorization::ContinueNeeded);
        // Handles of an earlier first step are released, not reused.
        error = QStringLiteral("unchanged");
        // The marker text shows that this refusal writes no error of its own, unlike the base64
        // check below.
        QCOMPARE(sso.genFirstToken(QStringLiteral("utm.test"), token, error), SSOAuthorization::Failed);
        QCOMPARE(error, QStringLiteral("unchanged"));
        // A continuation token must be base64 text, as the client's own are.
        QCOMPARE(sso.genTokenInternal(QStringLiteral("not base64!"), token, error), SSOAuthorization::Failed);
        QCOMPARE(error, QStringLiteral("genTokenInternal: the access token is not base64 text"));
    }

    // The first two arguments make up the prefix. The word "name" has to come from the library's
    // description of GSS_S_BAD_NAME, since neither argument contains it.
    void errorTextNamesBothStatuses()
    {
        const QString text = gss_utils::errorStr("f", "gss_call", GSS_S_BAD_NAME, 0);
        QVERIFY2(text.startsWith(QStringLiteral("f: gss_call failed, error: ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("name")), qPrintable(text));
    }

    // Must stay the last test: Qt Test runs the slots in the order of declaration, and the tests
    // above need the credential that is dropped here. The stale values prove that a failed lookup
    // clears both outputs.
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

#include "InstallationKeyStore.h"

#include "SecretServiceLock.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

struct JobOutcome {
    bool finished = false;
    QKeychain::Error code = QKeychain::OtherError;
    QString errorString;
    QString text;
};

// Runs one job to its end or to the time-out. The job lives on the heap and deletes itself once
// it has finished: a store that answers after the time-out (a user slow at the unlock prompt)
// then reaches a live job whose answer nobody waits for any more.
JobOutcome runJob(QKeychain::Job* job, int timeoutMs)
{
    job->setAutoDelete(true);
    // The key must never land in a plain file when the store is missing.
    job->setInsecureFallback(false);
    JobOutcome outcome;
    QEventLoop loop;
    // Bound to the loop, so the connection ends with this call.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&outcome, &loop](QKeychain::Job* done) {
        outcome.finished = true;
        outcome.code = done->error();
        outcome.errorString = done->errorString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done))
            outcome.text = read->textData();
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!outcome.finished)
        loop.exec();
    return outcome;
}

InstallationKeyStore::Result resultOf(const JobOutcome& outcome, QString& error)
{
    if (!outcome.finished) {
        error = QStringLiteral("The secure credential store did not answer");
        return InstallationKeyStore::Result::Error;
    }
    error = outcome.errorString;
    switch (outcome.code) {
    case QKeychain::NoError:
        return InstallationKeyStore::Result::Ok;
    case QKeychain::EntryNotFound:
        return InstallationKeyStore::Result::NotFound;
    default:
        return InstallationKeyStore::Result::Error;
    }
}

} // namespace

InstallationKeyStore::InstallationKeyStore(QString service, int timeoutMs)
    : service(std::move(service))
    , timeoutMs(timeoutMs)
{
}

InstallationKeyStore::Result InstallationKeyStore::read(QString& base64Key) const
{
    base64Key.clear();
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setKey(QLatin1String(KeyName));
    const JobOutcome outcome = runJob(job, timeoutMs);
    Result result = resultOf(outcome, error);
    // A locked store answers a read as if the item were missing; telling the two apart keeps
    // a new key from replacing the one that is locked away.
    if (result == Result::NotFound && secret_service::isLocked(service, QLatin1String(KeyName), timeoutMs)) {
        error = QStringLiteral("The secure credential store is locked");
        result = Result::Error;
    }
    if (result == Result::Ok)
        base64Key = outcome.text;
    return result;
}

InstallationKeyStore::Result InstallationKeyStore::write(const QString& base64Key) const
{
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setKey(QLatin1String(KeyName));
    job->setTextData(base64Key);
    return resultOf(runJob(job, timeoutMs), error);
}

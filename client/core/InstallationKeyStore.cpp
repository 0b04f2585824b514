#include "InstallationKeyStore.h"

#include "SecretServiceLock.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <qt6keychain/keychain.h>

namespace {

struct JobOutcome {
    bool finished = false;
    QKeychain::Error code = QKeychain::OtherError;
    QString errorString;
    QString text;
};

// Starts one job and reports its end or the time-out, whichever comes first, once. The job lives
// on the heap and deletes itself once it has finished: a store that answers after the time-out
// (a user slow at the unlock prompt) then reaches a live job whose answer nobody waits for.
void startJob(QKeychain::Job* job, int timeoutMs, QObject* context, std::function<void(const JobOutcome&)> done)
{
    job->setAutoDelete(true);
    // The key must never land in a plain file when the store is missing.
    job->setInsecureFallback(false);
    // Owns the timer and the connections; bound to the caller's context.
    auto* waiter = new QObject(context);
    auto report = std::make_shared<std::function<void(const JobOutcome&)>>(std::move(done));
    auto deliver = [waiter, report](const JobOutcome& outcome) {
        if (!*report)
            return;
        const auto callback = std::move(*report);
        *report = nullptr;
        waiter->deleteLater();
        callback(outcome);
    };
    QObject::connect(job, &QKeychain::Job::finished, waiter, [deliver](QKeychain::Job* finished) {
        JobOutcome outcome;
        outcome.finished = true;
        outcome.code = finished->error();
        outcome.errorString = finished->errorString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
            outcome.text = read->textData();
        deliver(outcome);
    });
    QTimer::singleShot(timeoutMs, waiter, [deliver] { deliver(JobOutcome{}); });
    job->start();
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

// Runs `start` (one asynchronous request) on a local event loop until it reports.
// A loop ended from outside (the application quits) leaves `value` as given.
template <typename Value>
Value waitFor(Value value, const std::function<void(QObject*, std::function<void(Value)>)>& start)
{
    QEventLoop loop;
    bool reported = false;
    start(&loop, [&](Value answer) {
        value = answer;
        reported = true;
        loop.quit();
    });
    if (!reported)
        loop.exec();
    return value;
}

} // namespace

InstallationKeyStore::InstallationKeyStore(QString service, int timeoutMs)
    : service(std::move(service))
    , timeoutMs(timeoutMs)
{
}

void InstallationKeyStore::readAsync(QObject* context, ReadDone done) const
{
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setKey(QLatin1String(KeyName));
    startJob(job, timeoutMs, context, [this, context, done = std::move(done)](const JobOutcome& outcome) {
        const Result result = resultOf(outcome, error);
        if (result != Result::NotFound) {
            done(result, result == Result::Ok ? outcome.text : QString());
            return;
        }
        // A locked store answers a read as if the item were missing; telling the two apart
        // keeps a new key from replacing the one that is locked away.
        secret_service::checkLocked(service, QLatin1String(KeyName), timeoutMs, context, [this, done](bool locked) {
            if (!locked) {
                done(Result::NotFound, QString());
                return;
            }
            error = QStringLiteral("The secure credential store is locked");
            done(Result::Error, QString());
        });
    });
}

void InstallationKeyStore::writeAsync(const QString& base64Key, QObject* context, WriteDone done) const
{
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setKey(QLatin1String(KeyName));
    job->setTextData(base64Key);
    startJob(job, timeoutMs, context,
             [this, done = std::move(done)](const JobOutcome& outcome) { done(resultOf(outcome, error)); });
}

InstallationKeyStore::Result InstallationKeyStore::read(QString& base64Key) const
{
    using Answer = std::pair<Result, QString>;
    const Answer answer = waitFor<Answer>({Result::Error, QString()}, [this](QObject* context, std::function<void(Answer)> report) {
        readAsync(context, [report](Result result, const QString& key) { report({result, key}); });
    });
    base64Key = answer.second;
    return answer.first;
}

InstallationKeyStore::Result InstallationKeyStore::write(const QString& base64Key) const
{
    return waitFor<Result>(Result::Error, [this, &base64Key](QObject* context, std::function<void(Result)> report) {
        writeAsync(base64Key, context, report);
    });
}

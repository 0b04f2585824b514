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

const QString NoAnswerText = QStringLiteral("The secure credential store did not answer");
const QString LockedText = QStringLiteral("The secure credential store is locked");

InstallationKeyStore::Result resultOf(const JobOutcome& outcome, QString& error, InstallationKeyStore::Failure& failure)
{
    failure = InstallationKeyStore::Failure::None;
    if (!outcome.finished) {
        error = NoAnswerText;
        failure = InstallationKeyStore::Failure::Unavailable;
        return InstallationKeyStore::Result::Error;
    }
    error = outcome.errorString;
    switch (outcome.code) {
    case QKeychain::NoError:
        return InstallationKeyStore::Result::Ok;
    case QKeychain::EntryNotFound:
        return InstallationKeyStore::Result::NotFound;
    default:
        failure = InstallationKeyStore::Failure::Unavailable;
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

void InstallationKeyStore::unlockThen(QObject* context, std::function<void()> next,
                                      std::function<void()> failed) const
{
    // A request to a locked store would have the store prompt on its own, under the request's
    // time limit; unlocking first lets the prompt take as long as the user needs.
    secret_service::ensureUnlocked(service, QLatin1String(KeyName), timeoutMs, context, promptShown,
                                   [this, next = std::move(next), failed = std::move(failed)](secret_service::Unlock unlock) {
                                       switch (unlock) {
                                       case secret_service::Unlock::Ready:
                                           next();
                                           return;
                                       case secret_service::Unlock::StillLocked:
                                           error = LockedText;
                                           failure = Failure::Locked;
                                           break;
                                       case secret_service::Unlock::NoAnswer:
                                           error = NoAnswerText;
                                           failure = Failure::Unavailable;
                                           break;
                                       }
                                       failed();
                                   });
}

void InstallationKeyStore::readAsync(QObject* context, ReadDone done) const
{
    unlockThen(
        context,
        [this, context, done] {
            auto* job = new QKeychain::ReadPasswordJob(service);
            job->setKey(QLatin1String(KeyName));
            startJob(job, timeoutMs, context, [this, context, done](const JobOutcome& outcome) {
                const Result result = resultOf(outcome, error, failure);
                if (result != Result::NotFound) {
                    done(result, result == Result::Ok ? outcome.text : QString());
                    return;
                }
                // A store locked again meanwhile answers a read as if the item were missing;
                // telling the two apart keeps a new key from replacing the one locked away.
                secret_service::checkLocked(service, QLatin1String(KeyName), timeoutMs, context, [this, done](bool locked) {
                    if (!locked) {
                        done(Result::NotFound, QString());
                        return;
                    }
                    error = LockedText;
                    failure = Failure::Locked;
                    done(Result::Error, QString());
                });
            });
        },
        [done] { done(Result::Error, QString()); });
}

void InstallationKeyStore::writeAsync(const QString& base64Key, QObject* context, WriteDone done) const
{
    unlockThen(
        context,
        [this, base64Key, context, done] {
            auto* job = new QKeychain::WritePasswordJob(service);
            job->setKey(QLatin1String(KeyName));
            job->setTextData(base64Key);
            startJob(job, timeoutMs, context,
                     [this, done](const JobOutcome& outcome) { done(resultOf(outcome, error, failure)); });
        },
        [done] { done(Result::Error); });
}

QObject* InstallationKeyStore::watchUnlock(QObject* context, std::function<void()> unlocked) const
{
    return secret_service::watchUnlock(service, QLatin1String(KeyName), timeoutMs, context, std::move(unlocked));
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

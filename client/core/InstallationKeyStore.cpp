#include "InstallationKeyStore.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

// Runs one job to its end; a job that does not finish in time counts as failed.
InstallationKeyStore::Result runJob(QKeychain::Job& job, QString& error)
{
    job.setAutoDelete(false);
    // The key must never land in a plain file when the store is missing.
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(InstallationKeyStore::TimeoutMs, &loop, &QEventLoop::quit);
    job.start();
    if (!finished)
        loop.exec();
    if (!finished) {
        error = QStringLiteral("The secure credential store did not answer");
        return InstallationKeyStore::Result::Error;
    }
    error = job.errorString();
    switch (job.error()) {
    case QKeychain::NoError:
        return InstallationKeyStore::Result::Ok;
    case QKeychain::EntryNotFound:
        return InstallationKeyStore::Result::NotFound;
    default:
        return InstallationKeyStore::Result::Error;
    }
}

} // namespace

InstallationKeyStore::InstallationKeyStore(QString service)
    : service(std::move(service))
{
}

InstallationKeyStore::Result InstallationKeyStore::read(QString& base64Key) const
{
    QKeychain::ReadPasswordJob job(service);
    job.setKey(QLatin1String(KeyName));
    const Result result = runJob(job, error);
    base64Key = result == Result::Ok ? job.textData() : QString();
    return result;
}

InstallationKeyStore::Result InstallationKeyStore::write(const QString& base64Key) const
{
    QKeychain::WritePasswordJob job(service);
    job.setKey(QLatin1String(KeyName));
    job.setTextData(base64Key);
    return runJob(job, error);
}

/*
 * Drives UpdateManager through whole updates against local HTTPS servers and checks the signals it
 * emits, the files left in its cache folder and whether the installer was called. initTestCase
 * builds the shared state once: a private network, certificates, a signing key, packages under
 * fixed routes and a recording installer script. Each test then calls update(), which runs one new
 * manager to its end and turns its signals into a list of strings. The installer's record file is
 * the evidence that a package got through, so init() deletes it before each test and each data
 * row. Tests that alter process-wide settings must put them back, because the rows share one
 * process.
 */
#include "AgentPackage.h"
#include "DebPackage.h"
#include "HttpsFileServer.h"
#include "ProcessExecutor.h"
#include "SigningKey.h"
#include "TimeScale.h"
#include "UpdateManager.h"

#include <QtTest>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <net/if.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Downloads always go to port 443, so the test takes a network namespace of its own.
bool isolateNetwork()
{
    // The new namespace starts with its loopback interface down and applies to the calling thread
    // and to threads started later. It must therefore be entered before a server listens or a
    // network thread exists. The call needs administrator privileges and otherwise returns an
    // error.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed so that the name copied in below stays terminated and no stray bits reach the kernel.
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    // The current flags are read first and IFF_UP is added to them, since SIOCSIFFLAGS replaces
    // the whole set. If the read fails, && stops before anything is written. A failed socket()
    // gives -1, which makes the first ioctl fail too, so the function returns false.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0
        && (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    return up;
}

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    // The child's error output goes straight to the test log, where a failing openssl or ar
    // explains itself.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    // The order matters: waitForFinished is false when the program could not start or ran out of
    // time, and an exit code means something only after a normal exit. A child still running at a
    // timeout is killed when process is destroyed.
    return process.waitForFinished(lab::scaledMs(30000)) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// Holds the fixture that all tests share. Members are destroyed in reverse order of declaration,
// so the servers and the key go before m_dir deletes the directory that holds their files; keep
// m_dir first.
class TestUpdateManager : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_package; // signed by the trusted key
    std::unique_ptr<lab::SigningKey> m_key;
    std::unique_ptr<HttpsFileServer> m_trusted;   // 127.0.0.1, certificate from our test CA
    std::unique_ptr<HttpsFileServer> m_untrusted; // 127.0.0.2, self-signed, not trusted

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Writes name.key and name.pem into the test directory as a self-signed pair. The address is
    // put in subjectAltName as an IP entry because clients connect by number, and -nodes leaves
    // the key without a passphrase so that startServer can load it unattended.
    bool makeCertificate(const QString& name, const QString& address)
    {
        return run(QStringLiteral("openssl"),
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "2",
                    "-subj", "/CN=" + address, "-addext", "subjectAltName=IP:" + address});
    }

    // Needs the files from makeCertificate(name, ...) and the private network, where port 443 is
    // free. Returns null when a file cannot be opened or the port cannot be bound; initTestCase
    // checks both results together.
    std::unique_ptr<HttpsFileServer> startServer(const QString& name, const QString& address)
    {
        QFile cert(path(name + ".pem")), key(path(name + ".key"));
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            return {};
        // The key type has to match the "ec" key that makeCertificate asks for.
        auto server = std::make_unique<HttpsFileServer>(QSslCertificate(&cert), QSslKey(&key, QSsl::Ec));
        if (!server->listen(QHostAddress(address), 443))
            return {};
        return server;
    }

    // The installer script creates this file by a rename as its last step, so once it exists its
    // content is complete.
    QString installerRecord() const { return path("installer.args"); }

    // Runs one update to its end and returns the signals it gave: "completed" or the failure texts.
    // configure sets further bounds; settleMs is how long a second report is waited for.
    QStringList update(const QString& domain, const QString& route, int stallMs = UpdateManager::StallTimeoutMs,
                       qint64 sizeLimit = UpdateManager::MaximumPackageBytes,
                       const std::function<void(UpdateManager&)>& configure = {}, int settleMs = 200)
    {
        // A new manager for each call, so bounds set for one test do not carry over to the next.
        // It lives until the function returns, which keeps its timers able to fire during the
        // settling wait.
        UpdateManager manager;
        manager.setStallTimeout(stallMs);
        manager.setSizeLimit(sizeLimit);
        // Runs after the two setters above, so a configure function can also override the stall
        // time and the size limit.
        if (configure)
            configure(manager);
        // Both spies are attached before start(), so a failure emitted from within start() itself,
        // as a bad URL might give, is still recorded.
        QSignalSpy completed(&manager, &UpdateManager::completed);
        QSignalSpy failed(&manager, &UpdateManager::failed);
        manager.start(domain, route);
        // An outcome that never comes shows as an empty list.
        static_cast<void>(QTest::qWaitFor([&] { return !completed.isEmpty() || !failed.isEmpty(); }, lab::scaledMs(20000)));
        lab::quietPeriod(settleMs); // a second report would arrive here; nothing follows it to wait for
        // Failure texts come first and "completed" is added at most once, at the end. One failure
        // followed by a completion would give two entries, which the tests' comparisons with a
        // single entry reject.
        QStringList outcome;
        for (const auto& arguments : failed)
            outcome << arguments.at(0).toString();
        if (!completed.isEmpty())
            outcome << QStringLiteral("completed");
        return outcome;
    }

private slots:
    void initTestCase()
    {
        // QtTest runs no test function if this one fails, so the tests can rely on everything set
        // up here. The steps build on each other: names and network first, then certificates,
        // servers, key, packages and routes.
        QVERIFY(m_dir.isValid());
        // Organization and application name become part of the standard paths: the cache folder is
        // cache/Kavro/Agent and the settings file is Kavro/Agent.conf, as used below and in the
        // expected messages.
        QCoreApplication::setOrganizationName("Kavro");
        QCoreApplication::setApplicationName("Agent");
        QVERIFY2(isolateNetwork(), "needs root for a network namespace");
        // QStandardPaths reads this variable on each lookup, so the downloads stay inside the test
        // directory and localFileFailures can redirect them later.
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());

        QVERIFY(makeCertificate("trusted", "127.0.0.1"));
        QVERIFY(makeCertificate("untrusted", "127.0.0.2"));
        QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
        defaults.addCaCertificates(path("trusted.pem"));
        QSslConfiguration::setDefaultConfiguration(defaults);
        // The whole of 127.0.0.0/8 is local once lo is up: the second server needs no address of its own.
        m_trusted = startServer("trusted", "127.0.0.1");
        m_untrusted = startServer("untrusted", "127.0.0.2");
        QVERIFY(m_trusted && m_untrusted);

        // A throw-away release key, trusted through the system settings as an administrator would.
        m_key = std::make_unique<lab::SigningKey>(path("signing-home"));
        QVERIFY2(m_key->isValid(), m_key->error());
        QVERIFY(QDir().mkpath(path("keys")));
        QVERIFY(m_key->exportKeyring(path("keys/update-keyring.gpg")));
        qputenv("XDG_CONFIG_DIRS", path("xdg").toUtf8());
        // The temporary QSettings object is destroyed at the end of this statement and writes the
        // file then, before any update runs.
        QSettings(path("xdg/Kavro/Agent.conf"), QSettings::IniFormat).setValue("UpdateKeyring", path("keys/update-keyring.gpg"));

        // A real package, built and signed the way a release is.
        const QByteArray built = lab::buildAgentUpdatePackage(path("agent"), 300000);
        m_package = m_key->signedCopy(built, path("agent"), "signed.deb");
        QVERIFY(!m_package.isEmpty());
        // Signed by the trusted key and built for the expected architecture, so the package name
        // is what sets it apart from an acceptable update.
        const QByteArray foreign = m_key->signedCopy(
            lab::buildDebPackage(path("foreign"), QStringLiteral("kavro-helper-tools"), 1000, AgentPackage::expectedArchitecture()),
            path("foreign"), "signed.deb");
        QVERIFY(!foreign.isEmpty());
        // Signed, but no package reader can read it.
        QVERIFY(run("sh", {"-c", "cd '" + path("agent") + "' && echo 2.0 > debian-binary && echo junk > control.tar.xz"
                                 " && echo junk > data.tar.xz && ar qD unreadable.deb debian-binary control.tar.xz data.tar.xz"}));
        // The archive has the member names of a Debian package but junk inside. Signing it lets it
        // pass the signature check, so the failure must come from a later step.
        QVERIFY(m_key->sign(path("agent/unreadable.deb")));
        QFile unreadable(path("agent/unreadable.deb"));
        QVERIFY(unreadable.open(QIODevice::ReadOnly));

        // The real "pkgutil" stand-in checks the package; "installer" only records its call.
        QDir().mkpath(path("tools"));
        // A symbolic link, so tools/ can hold this program next to the script written below.
        QVERIFY(QFile::link(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS "/pkgutil"), path("tools/pkgutil")));
        QFile installer(path("tools/installer"));
        QVERIFY(installer.open(QIODevice::WriteOnly));
        // The script first copies the package named by its second argument, then writes its
        // arguments one per line to a .tmp file and renames that to the record. A test that sees
        // the record can thus read both files without meeting half-written content.
        installer.write("#!/bin/sh\ncat \"$2\" > " + installerRecord().toUtf8() + ".package\nprintf '%s\\n' \"$@\" > "
                        + installerRecord().toUtf8() + ".tmp && mv " + installerRecord().toUtf8() + ".tmp "
                        + installerRecord().toUtf8() + "\n");
        // Closing flushes the script to disk and gives up the write handle; Linux refuses to
        // execute a file that is still open for writing.
        installer.close();
        installer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ProcessExecutor::setToolsDirectory(path("tools"));

        // The values of an answer are status, body and redirect target, then flags for stalling
        // and for not announcing the length. No route is set for /updates/missing.deb, which the
        // "not found" row relies on.
        m_trusted->serve("/updates/agent.deb", {200, m_package, {}});
        m_trusted->serve("/updates/garbage.deb", {200, "this is not a package", {}});
        m_trusted->serve("/updates/unsigned.deb", {200, built, {}});
        m_trusted->serve("/updates/unreadable.deb", {200, unreadable.readAll(), {}});
        m_trusted->serve("/updates/elsewhere.deb", {302, {}, "https://127.0.0.2/updates/agent.deb"});
        m_trusted->serve("/updates/stalled.deb", {200, m_package, {}, true});
        m_trusted->serve("/updates/foreign.deb", {200, foreign, {}});
        m_trusted->serve("/updates/unannounced.deb", {200, m_package, {}, false, true});
        m_trusted->serve("/updates/small.deb", {200, "a package small enough for the file buffer", {}});
        // The same good package as on the first server, so only the certificate can decide between
        // refusal and success.
        m_untrusted->serve("/updates/agent.deb", {200, m_package, {}});
        // One byte every 50 ms: never quiet long enough for the stall timer, and never done.
        HttpsFileServer::Answer drip{200, m_package, {}};
        drip.dripIntervalMs = 50;
        m_trusted->serve("/updates/drip.deb", drip);

        // This agent's own package at other versions, each signed by the trusted key.
        const QString running = AgentPackage::runningVersion();
        // In Debian version order "~" sorts before even the end of the string, so 2.0~rc1 is older
        // than 2.0. The list therefore has two older versions, an equal one and a later one.
        const QList<std::pair<QByteArray, QString>> versions{
            {"/updates/much-older.deb", "1.0"},
            {"/updates/prerelease.deb", running + "~rc1"},
            {"/updates/running.deb", running},
            {"/updates/newer.deb", lab::laterAgentVersion()},
        };
        for (const auto& [route, version] : versions) {
            // The build folder is reused for each version. The server is given the bytes rather
            // than a file name, so a later build does not disturb an earlier route.
            const QByteArray signedPackage = m_key->signedCopy(lab::buildAgentUpdatePackage(path("versions"), 1000, version),
                                                               path("versions"), version + ".deb");
            QVERIFY(!signedPackage.isEmpty());
            m_trusted->serve(route, {200, signedPackage, {}});
        }
    }

    void init()
    {
        // QtTest calls init() before each test function and each data row, so a record found later
        // comes from the current one.
        QFile::remove(installerRecord());
    }

    // Although it stands among the slots, QtTest does not run it as a test, because it returns a
    // value. The location is looked up anew on each call and follows XDG_CACHE_HOME; a folder that
    // does not exist gives an empty list.
    QStringList cacheFiles() const
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).entryList(QDir::Files);
    }

    void downloadsChecksAndStartsInstaller()
    {
        QCOMPARE(update("127.0.0.1", "/updates/agent.deb"), QStringList{"completed"});
        // "completed" can arrive before the installer script has finished, so the record is polled
        // for instead of being checked once.
        QTRY_VERIFY(QFile::exists(installerRecord()));
        QFile record(installerRecord());
        QVERIFY(record.open(QIODevice::ReadOnly));
        const QStringList called = QString::fromUtf8(record.readAll()).split('\n', Qt::SkipEmptyParts);
        // Checked before called.at(1) is used, since QCOMPARE leaves the function on a mismatch.
        // The lines -pkg, the path, -target and / make four.
        QCOMPARE(called.size(), 4);
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        // The download gets a name with six generated characters, such as agent-Ab3dE9.deb, built
        // from the route's agent.deb. The cache path is escaped because its dots and other signs
        // would otherwise act as pattern characters.
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(cache) + "/agent-\\w{6}\\.deb$").match(called.at(1)).hasMatch(),
                 qPrintable(called.at(1)));
        QCOMPARE(called, (QStringList{"-pkg", called.at(1), "-target", "/"}));
        // The script's own copy is compared, since the downloaded file may already have been
        // removed.
        QFile handed(installerRecord() + ".package");
        QVERIFY(handed.open(QIODevice::ReadOnly));
        QCOMPARE(handed.readAll(), m_package);
        // Gone once the installer has read it.
        QTRY_COMPARE(cacheFiles(), QStringList());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("message"); // a regular expression for the one failure
        // Not anchored, because Qt puts the URL in front of this text.
        QTest::newRow("not found") << "127.0.0.1" << "/updates/missing.deb" << "server replied: X";
        QTest::newRow("garbage package") << "127.0.0.1" << "/updates/garbage.deb"
                                         << "^The update package is not signed by a trusted key$";
        QTest::newRow("unsigned package") << "127.0.0.1" << "/updates/unsigned.deb"
                                          << "^The update package is not signed by a trusted key$";
        QTest::newRow("signed unreadable package") << "127.0.0.1" << "/updates/unreadable.deb"
                                                   << "^The update installer failed to start$";
        QTest::newRow("self-signed server") << "127.0.0.2" << "/updates/agent.deb" << "^Socket SSL errors: .+\n$";
        // Domain and route are joined without a separator, so a route lacking its leading slash
        // would run into the host name.
        QTest::newRow("relative route") << "127.0.0.1" << "updates/agent.deb" << "^Invalid URL for downloading update: https://127.0.0.1updates/agent.deb$";
        QTest::newRow("route naming another host") << "127.0.0.1" << "@127.0.0.2/updates/agent.deb" << "^Invalid URL for downloading update: ";
        // The route has no file name after its last slash, so the path to open is the cache folder
        // itself.
        QTest::newRow("route ending in a slash") << "127.0.0.1" << "/updates/" << "^Failed to open installer file for writing: .*/cache/Kavro/Agent/?$";
        QTest::newRow("redirect to another host") << "127.0.0.1" << "/updates/elsewhere.deb" << "[Rr]edirect";
        QTest::newRow("another package") << "127.0.0.1" << "/updates/foreign.deb"
                                         << "^The update package is not this agent's package$";
    }

    void failures()
    {
        QFETCH(QString, domain);
        QFETCH(QString, route);
        QFETCH(QString, message);
        const QStringList outcome = update(domain, route);
        // Exactly one report is required, and the check also guards first() below against an empty
        // list.
        QCOMPARE(outcome.size(), 1);
        QVERIFY2(QRegularExpression(message).match(outcome.first()).hasMatch(), qPrintable(outcome.first()));
        lab::quietPeriod(300); // an installer that must not start has no event to wait for
        QVERIFY2(!QFile::exists(installerRecord()), "the installer must not start after a failure");
        // Compared at once, without polling: the partial or refused file must be gone by the time
        // the failure has settled.
        QCOMPARE(cacheFiles(), QStringList());
    }

    void sizeBound_data()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("announced length") << "/updates/agent.deb";
        QTest::newRow("counted while streaming") << "/updates/unannounced.deb";
    }

    void sizeBound()
    {
        // Refused past the bound, whether or not the server says in advance how much it sends.
        QFETCH(QString, route);
        // One byte below the package size is the tightest limit that must refuse it. The last call
        // in this test uses the exact size and must succeed, so the limit itself is still allowed.
        const qint64 limit = m_package.size() - 1;
        QCOMPARE(update("127.0.0.1", route, UpdateManager::StallTimeoutMs, limit),
                 QStringList{QStringLiteral("The update package is larger than %1 MB").arg(limit / (1024 * 1024))});
        QVERIFY2(!QFile::exists(installerRecord()), "an oversized package must not be installed");
        QCOMPARE(cacheFiles(), QStringList());
        // Comes after the check that no record exists, because this successful update starts the
        // installer.
        QCOMPARE(update("127.0.0.1", route, UpdateManager::StallTimeoutMs, m_package.size()), QStringList{"completed"});
    }

    void onlyNewerVersionsInstalled_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("installed");
        QTest::newRow("much older") << "/updates/much-older.deb" << false;
        QTest::newRow("pre-release of the running version") << "/updates/prerelease.deb" << false;
        QTest::newRow("the running version again") << "/updates/running.deb" << false;
        QTest::newRow("newer") << "/updates/newer.deb" << true;
    }

    void onlyNewerVersionsInstalled()
    {
        // A UTM must not take the agent back to a release with known flaws, nor make the root
        // service reinstall itself at will.
        QFETCH(QString, route);
        QFETCH(bool, installed);
        const QStringList outcome = update("127.0.0.1", route);
        if (installed) {
            QCOMPARE(outcome, QStringList{"completed"});
            QTRY_VERIFY(QFile::exists(installerRecord()));
        } else {
            QCOMPARE(outcome, QStringList{"The update package is not newer than the running agent ("
                                          + AgentPackage::runningVersion() + ")"});
            QVERIFY2(!QFile::exists(installerRecord()), "an older package must not reach the installer");
        }
        // Polled because in the installed case the file stays until the installer has read it.
        QTRY_COMPARE(cacheFiles(), QStringList());
    }

    void slowDownloadsEnd_data()
    {
        QTest::addColumn<int>("rateWindowMs");
        // Counted per window: 100 bytes in 500 ms is the 200 bytes per second named in the
        // message.
        QTest::addColumn<qint64>("minimumBytes");
        QTest::addColumn<int>("timeLimitMs");
        QTest::addColumn<QString>("message");
        // The drip brings at most 10 bytes in a window.
        QTest::newRow("below the minimum rate") << 500 << qint64(100) << 0
                                                << "The update download was slower than 200 bytes per second";
        // The rate values are zero here and the time limit is zero in the row above, so each row
        // exercises one bound. The limit of 2000 ms appears in the message as 2 seconds.
        QTest::newRow("past the time limit") << 0 << qint64(0) << 2000
                                             << "The update download did not finish within 2 seconds";
    }

    void slowDownloadsEnd()
    {
        QFETCH(int, rateWindowMs);
        QFETCH(qint64, minimumBytes);
        QFETCH(int, timeLimitMs);
        QFETCH(QString, message);
        const QStringList outcome = update("127.0.0.1", "/updates/drip.deb", UpdateManager::StallTimeoutMs,
                                           UpdateManager::MaximumPackageBytes, [&](UpdateManager& manager) {
                                               // The stall timeout keeps its default, since a
                                               // steady drip resets it; the end has to come from
                                               // one of these two bounds.
                                               manager.setMinimumRate(rateWindowMs, minimumBytes);
                                               manager.setDownloadTimeLimit(timeLimitMs);
                                           });
        QCOMPARE(outcome, QStringList{message});
        QVERIFY2(!QFile::exists(installerRecord()), "a partial package must not be installed");
        QCOMPARE(cacheFiles(), QStringList());
    }

    void downloadWithinBoundsCompletes()
    {
        // Neither bound fires during a download that keeps to them, nor after it. The wait after
        // the outcome is scaled by update() itself, so it gets the unscaled figure: scaled twice,
        // it outlasted the 60 s in which an installed update must replace the agent.
        const int windowMs = 3000;
        const QStringList outcome = update("127.0.0.1", "/updates/agent.deb", UpdateManager::StallTimeoutMs,
                                           UpdateManager::MaximumPackageBytes, [&](UpdateManager& manager) {
                                               // Unscaled, the window is 3000 ms, the time limit
                                               // 4000 ms and the wait after the outcome 4500 ms.
                                               // Both bounds would thus run out while the manager
                                               // still exists, and a timer left running would add a
                                               // failure to the outcome.
                                               manager.setMinimumRate(lab::scaledMs(windowMs), 1000);
                                               manager.setDownloadTimeLimit(lab::scaledMs(windowMs) + 1000);
                                           }, windowMs + 1500);
        QCOMPARE(outcome, QStringList{"completed"});
    }

    // Uses the server and route that the "self-signed server" row of failures() sees refused. The
    // setting belongs to one manager, so it ends with this call.
    void ignoreSslErrorsAcceptsSelfSignedServer()
    {
        const auto ignoring = [](UpdateManager& manager) { manager.setIgnoreSslErrors(true); };
        QCOMPARE(update("127.0.0.2", "/updates/agent.deb", UpdateManager::StallTimeoutMs,
                        UpdateManager::MaximumPackageBytes, ignoring),
                 QStringList{"completed"});
    }

    void localFileFailures_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("cacheUnderAFile"); // the cache folder cannot be made
        QTest::addColumn<qint64>("fileSizeLimit"); // -1: none
        QTest::addColumn<QString>("message");      // a regular expression for the one failure
        // A regular file stands where a parent folder is needed, so creating the folder fails even
        // for root, whom permission bits would not stop.
        QTest::newRow("cache folder cannot be made") << "/updates/agent.deb" << true << qint64(-1)
                                                     << "^Create dir failed: .*/blocker/cache/Kavro/Agent$";
        // The file keeps what it is given in its buffer: the refusal shows when it is flushed,
        // for a small package and for one larger than the buffer alike.
        QTest::newRow("flush refused") << "/updates/small.deb" << false << qint64(0)
                                       << "^Failed to flush unwritten data to file$";
        QTest::newRow("flush of a whole package refused") << "/updates/agent.deb" << false << qint64(0)
                                                          << "^Failed to flush unwritten data to file$";
    }

    void localFileFailures()
    {
        QFETCH(QString, route);
        QFETCH(bool, cacheUnderAFile);
        QFETCH(qint64, fileSizeLimit);
        QFETCH(QString, message);

        // Kept so that the guard below can put the shared cache location back for later tests.
        const QByteArray cache = qgetenv("XDG_CACHE_HOME");
        if (cacheUnderAFile) {
            QFile blocker(path("blocker"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            qputenv("XDG_CACHE_HOME", path("blocker/cache").toUtf8());
        }
        rlimit saved{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // Runs on every way out from here on, including the early return of a failed QVERIFY. The
        // file size limit and the signal handling belong to the whole process and would otherwise
        // break file writes in later tests.
        const auto restore = qScopeGuard([&] {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, SIG_DFL);
            qputenv("XDG_CACHE_HOME", cache);
        });
        if (fileSizeLimit >= 0) {
            // Writes past the limit fail with EFBIG instead of the signal.
            std::signal(SIGXFSZ, SIG_IGN);
            // Only the soft limit is lowered. The hard limit stays as it was, so the guard can
            // raise the soft one again. With a limit of 0 not even the first byte can be written.
            rlimit limited = saved;
            limited.rlim_cur = rlim_t(fileSizeLimit);
            QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);
        }
        const QStringList outcome = update("127.0.0.1", route);
        QCOMPARE(outcome.size(), 1);
        QVERIFY2(QRegularExpression(message).match(outcome.first()).hasMatch(), qPrintable(outcome.first()));
        QVERIFY2(!QFile::exists(installerRecord()), "the installer must not start after a failure");
        // The guard has not run yet, so this looks in the cache location that the row itself used.
        QCOMPARE(cacheFiles(), QStringList());
    }

    void stalledDownloadFailsInsteadOfHanging()
    {
        // The server stops partway, and 500 ms replaces the default stall timeout to keep the test
        // short. If the timer did not end the download, update() would give up waiting and return
        // an empty list, which the size check rejects.
        const QStringList outcome = update("127.0.0.1", "/updates/stalled.deb", 500);
        QCOMPARE(outcome.size(), 1);
        QVERIFY2(!QFile::exists(installerRecord()), "a partial package must not be installed");
    }
};

// Supplies main() with a QCoreApplication, which gives the event loop that sockets and timers need
// without a display. The .moc file is included after it because a class with Q_OBJECT defined in a
// .cpp file needs its generated code in the same file.
QTEST_GUILESS_MAIN(TestUpdateManager)
#include "test_update_manager.moc"

/*
 * Each case builds a DNSConfig inside the agent's network namespace and compares three places
 * before, during and after its life: the manual server list of networksetup, the servers in
 * /etc/resolv.conf and the undo record in the state folder. The constructor first takes back a
 * pending record, then records and makes its own change; the destructor undoes it, so the braces
 * around a config mark the span of the change. The other cases break one step of that path: a
 * killed process, a read-only folder, a failing tool, a vanished service or a list edited by
 * someone else.
 */
#include "ChangeRecord.h"
#include "DNSConfig.h"
#include "DNSRestoreNotifier.h"
#include "LogCapture.h"
#include "NetnsPair.h"
#include "ProcessExecutor.h"
#include "Prerequisite.h"
#include "ReadOnlyFolder.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char UtmServer[] = "10.0.0.53";

// The interface name doubles as the service name: networksetup takes it as an argument, and the
// undo record holds it as usedConnection.
QString service()
{
    return lab::NetnsPair::current().agentInterface;
}

QString networksetup(const QStringList& arguments, bool* ok = nullptr)
{
    QByteArray output;
    const bool succeeded = lab::run(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS "/networksetup"), arguments, &output);
    // A caller that passes no flag learns nothing of a failure; manualServers() then takes
    // whatever was printed for the list, which shows up in its comparison.
    if (ok)
        *ok = succeeded;
    return QString::fromLocal8Bit(output).trimmed();
}

QString ifconfig()
{
    QByteArray output;
    lab::run(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS "/ifconfig"), {service()}, &output);
    return QString::fromLocal8Bit(output);
}

QStringList manualServers()
{
    const QString output = networksetup({"-getdnsservers", service()});
    // An empty list is reported as a sentence, which would otherwise come back as a list with one
    // odd server.
    if (output.startsWith(QLatin1String("There aren't any DNS Servers")))
        return {};
    return output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void setManualServers(const QStringList& servers)
{
    bool ok = false;
    // The word "Empty" is how networksetup clears the list; an empty argument list would not say
    // so.
    const QString output = networksetup(QStringList{"-setdnsservers", service()}
                                            + (servers.isEmpty() ? QStringList{"Empty"} : servers), &ok);
    if (!ok)
        qWarning() << "networksetup failed:" << output;
}

QByteArray readResolver()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    // The marker keeps an unreadable file from passing for an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Through the existing file: /etc/resolv.conf is a bind mount here.
void writeResolver(const QByteArray& content)
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    // Truncating keeps the same file under the mount, whereas a replacement by rename would fail
    // on a mount point. A short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qWarning() << "cannot write /etc/resolv.conf";
}

QStringList resolverServers()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("(unreadable)")};
    QStringList servers;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("nameserver "))
            servers.append(QString::fromLatin1(line.mid(11)).trimmed());
    }
    return servers;
}

// The record in the service's state folder, as the service name and the servers it added.
QStringList undoRecord()
{
    // A missing record reads as an empty object and so as two empty strings, which is what the
    // cases compare with to prove that no record is left.
    const QJsonObject record = ChangeRecord(QStringLiteral("dns-change")).read();
    return {record.value("usedConnection").toString(), record.value("addedDnsServer").toString()};
}

QSettings serviceSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kavro"), QStringLiteral("Agent"));
}

QString networkServer()
{
    return QString::fromLatin1(lab::NetnsPair::UtmAddress);
}

} // namespace

// All cases share one namespace, one resolver file and one state folder, so whatever a case leaves
// behind would reach the next; cleanup() runs after every case and data row to stop that.
class DNSConfigTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(!lab::NetnsPair::current().agent.isEmpty(), "needs root to build network namespaces");
        // Later expectations put this address after the added server, so they hold only if the
        // network starts with exactly this one.
        QCOMPARE(resolverServers(), QStringList({networkServer()}));
    }

    // Every case starts and must end with no manual servers, the network's resolver and no record.
    void cleanup()
    {
        // This comes before the checks because some cases end with a manual list they set
        // themselves, and the resolver file shows the network's server again only once that list
        // is empty.
        setManualServers({});
        QCOMPARE(resolverServers(), QStringList({networkServer()}));
        QCOMPARE(undoRecord(), QStringList({QString(), QString()}));
    }

    void serverGoesFirstAndIsTakenBack_data()
    {
        // The columns are the list before the change, the list while the config lives, the
        // comma-joined servers the record must name, and the resolver content to start from, where
        // empty means the file stays as it is.
        QTest::addColumn<QStringList>("manual");
        QTest::addColumn<QStringList>("during");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QByteArray>("resolver");

        QTest::newRow("manual servers") << QStringList({"192.0.2.11", "192.0.2.12"})
                                        << QStringList({UtmServer, "192.0.2.11", "192.0.2.12"}) << UtmServer
                                        << QByteArray();
        QTest::newRow("servers of the network") << QStringList() << QStringList({UtmServer, networkServer()})
                                                << QString(UtmServer) + "," + networkServer() << QByteArray();
        // Only "nameserver", one blank and an address count; the other lines come back untouched.
        QTest::newRow("network servers written oddly")
            << QStringList() << QStringList({UtmServer, "192.0.2.7"}) << QString(UtmServer) + ",192.0.2.7"
            << QByteArray("nameserver\t192.0.2.5\nnameserver 192.0.2.6 \nnameserver 192.0.2.7\n");
    }

    void serverGoesFirstAndIsTakenBack()
    {
        QFETCH(QStringList, manual);
        QFETCH(QStringList, during);
        QFETCH(QString, recorded);
        QFETCH(QByteArray, resolver);
        const QByteArray original = readResolver();
        // A failing QCOMPARE returns from the function at once; the guard still puts the original
        // bytes back for the following rows.
        const auto restoreResolver = qScopeGuard([&] { writeResolver(original); });
        if (!resolver.isEmpty())
            writeResolver(resolver);
        setManualServers(manual);
        {
            DNSConfig config(UtmServer, QString());
            QCOMPARE(manualServers(), during);
            QCOMPARE(resolverServers(), during);
            QCOMPARE(undoRecord(), QStringList({service(), recorded}));
        }
        QCOMPARE(manualServers(), manual);
        // Without manual servers the file must come back byte for byte, including the tab and the
        // trailing blank of the odd row. With them only the addresses are compared.
        if (manual.isEmpty())
            QCOMPARE(readResolver(), resolver.isEmpty() ? original : resolver);
        else
            QCOMPARE(resolverServers(), manual);
        QCOMPARE(undoRecord(), QStringList({QString(), QString()}));
    }

    void serverAlreadyListedIsLeftAlone()
    {
        setManualServers({"192.0.2.11", UtmServer});
        {
            // The server stands second and is not moved to the front. As nothing was added there
            // is no record, so the destructor has nothing to remove and the user's own entry
            // survives.
            DNSConfig config(UtmServer, QString());
            QCOMPARE(undoRecord(), QStringList({QString(), QString()}));
        }
        QCOMPARE(manualServers(), QStringList({"192.0.2.11", UtmServer}));
    }

    void listChangedMeanwhileIsNotTouched()
    {
        lab::LogCapture log(QStringLiteral("kavroDNSConfig"));
        {
            DNSConfig config(UtmServer, QString());
            // The new list no longer holds the added server, so the destructor must keep it, drop
            // the record and do so without a warning.
            setManualServers({"192.0.2.77"});
        }
        QCOMPARE(manualServers(), QStringList({"192.0.2.77"}));
        QCOMPARE(undoRecord(), QStringList({QString(), QString()}));
        QVERIFY(log.messages(QtWarningMsg).isEmpty());
    }

    void changeOfAKilledServiceIsTakenBackAtTheNextStart()
    {
        const pid_t child = ::fork();
        if (child == 0) {
            // Built and never destroyed: the process dies with its change in place.
            new DNSConfig(UtmServer, QString());
            ::raise(SIGKILL);
            ::_exit(1);
        }
        QVERIFY(child > 0);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // An exit code of 1 would mean the child outlived its own signal, so only death by SIGKILL
        // proves that no destructor ran.
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        QCOMPARE(resolverServers(), QStringList({UtmServer, networkServer()}));
        QCOMPARE(undoRecord().first(), service());

        lab::LogCapture log(QStringLiteral("kavroDNSConfig"));
        {
            // What the service does first at start-up.
            DNSConfig startUp{QString(), QString()};
            startUp.removeChanges();
        }
        QCOMPARE(manualServers(), QStringList());
        QCOMPARE(resolverServers(), QStringList({networkServer()}));
        // The constructor already takes the change back, so the explicit removeChanges() and then
        // the destructor each find nothing and log this once.
        QCOMPARE(log.messages(QtInfoMsg).count(
                     QStringLiteral("There were no changes, there is no need to restore the previous DNS.")),
                 2);
    }

    // Nothing is changed that could not be taken back after a crash.
    void unrecordableChangeIsNotMade()
    {
        // The record has to be written before the servers are set: with the folder read-only the
        // constructor must throw while the list and the file are still unchanged.
        lab::ReadOnlyFolder readOnly(ChangeRecord::folder());
        QVERIFY2(readOnly.isMounted(), qPrintable(readOnly.error()));
        const QByteArray before = readResolver();
        lab::LogCapture log(QStringLiteral("kavroDNSConfig"));
        try {
            DNSConfig config(UtmServer, QString());
            QFAIL("the server was set without a record");
        } catch (const std::runtime_error& error) {
            QCOMPARE(QString::fromLatin1(error.what()), QStringLiteral("Can't record the DNS change"));
        }
        QCOMPARE(manualServers(), QStringList());
        QCOMPARE(readResolver(), before);
        QCOMPARE(log.messages(QtCriticalMsg).size(), 1);
        QVERIFY2(log.messages(QtCriticalMsg).first().startsWith("Unable to record the DNS change: Cannot create "
                                                                + ChangeRecord::folder()),
                 qPrintable(log.messages(QtCriticalMsg).first()));
    }

    // A restore that fails keeps the record and says so; the next tunnel does not overwrite the
    // record, and a later start with a working tool takes the change back.
    void failedRestoreIsKeptForTheNextAttempt_data()
    {
        QTest::addColumn<QByteArray>("failingTool");
        // The first script fails only when servers are set and passes other calls to the real
        // tool, so the current list can still be read. The second fails on every call, reading
        // included.
        QTest::newRow("setting the servers fails")
            << QByteArray("case \"$1\" in -setdnsservers) echo 'No space left on device' >&2; exit 1;; esac\n"
                          "exec " KAVRO_TOOLS_DIR_FOR_TESTS "/networksetup \"$@\"\n");
        QTest::newRow("the tool fails entirely") << QByteArray("echo broken >&2; exit 1\n");
    }

    void failedRestoreIsKeptForTheNextAttempt()
    {
        QFETCH(QByteArray, failingTool);
        QTemporaryDir failingTools;
        QVERIFY(failingTools.isValid());
        QFile tool(failingTools.filePath("networksetup"));
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.write("#!/bin/sh\n" + failingTool);
        // The script must be closed before it is run: its text may still be buffered, and Linux
        // refuses to execute a file that is open for writing.
        tool.close();
        QVERIFY(tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The tools directory is a setting of the whole process, so without this guard a failed
        // check would leave later cases with the broken tool.
        const auto workingTools = qScopeGuard([] { ProcessExecutor::setToolsDirectory(KAVRO_TOOLS_DIR_FOR_TESTS); });
        const QStringList changed{UtmServer, networkServer()};
        const QStringList record{service(), changed.join(',')};

        QSignalSpy reported(&DNSRestoreNotifier::instance(), &DNSRestoreNotifier::restoreFailed);
        // Held by pointer so that the change is made with the working tool and the destructor
        // runs, at reset(), with the failing one.
        auto config = std::make_unique<DNSConfig>(UtmServer, QString());
        ProcessExecutor::setToolsDirectory(failingTools.path());
        config.reset();
        QCOMPARE(reported.count(), 1);
        QCOMPARE(undoRecord(), record);
        QCOMPARE(resolverServers(), changed);

        try {
            // A different address is used so that an overwritten record would show. The
            // constructor tries the pending restore first, fails with the same broken tool and
            // throws before it changes anything.
            DNSConfig next(QStringLiteral("10.0.0.54"), QString());
            QFAIL("a new change was made over the one still pending");
        } catch (const std::runtime_error& error) {
            QCOMPARE(QString::fromLatin1(error.what()), QStringLiteral("Can't restore nameservers configuration"));
        }
        QCOMPARE(undoRecord(), record);

        ProcessExecutor::setToolsDirectory(KAVRO_TOOLS_DIR_FOR_TESTS);
        {
            DNSConfig startUp{QString(), QString()};
        }
        QCOMPARE(manualServers(), QStringList());
        QCOMPARE(resolverServers(), QStringList({networkServer()}));
        // Still one: neither the refused second config nor the successful restore reports a
        // failure again.
        QCOMPARE(reported.count(), 1);
    }

    // A service that is gone has no servers left to take back: its record does not block the next
    // tunnel for good.
    void recordOfAServiceThatIsGoneIsDropped()
    {
        QString error;
        // No interface is called gone0, so this change can't be undone. The next constructor must
        // discard the record and write its own instead of throwing as it does for a restore that
        // failed.
        QVERIFY2(ChangeRecord(QStringLiteral("dns-change"))
                     .write({{"usedConnection", "gone0"}, {"addedDnsServer", QString(UtmServer)}}, &error),
                 qPrintable(error));
        {
            DNSConfig config(UtmServer, QString());
            QCOMPARE(undoRecord(), QStringList({service(), QString(UtmServer) + "," + networkServer()}));
        }
        QCOMPARE(manualServers(), QStringList());
    }

    // Root's PATH is not the service's to trust: the resolver file is read by the service itself.
    void resolverIsReadWithoutAnyProgramFromThePath()
    {
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        QFile cat(bin.filePath("cat"));
        QVERIFY(cat.open(QIODevice::WriteOnly));
        cat.write("#!/bin/sh\necho nameserver 203.0.113.99\n");
        cat.close();
        QVERIFY(cat.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toLocal8Bit() + ":" + path);
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
        {
            DNSConfig config(UtmServer, QString());
            QCOMPARE(manualServers(), QStringList({UtmServer, networkServer()}));
        }
        QCOMPARE(manualServers(), QStringList());
    }

    void recordOfAnEarlierVersionIsTakenBack()
    {
        setManualServers({UtmServer, "192.0.2.11"});
        {
            // The inner scope matters: the QSettings destructor writes the values out, so they are
            // stored before DNSConfig looks for them.
            QSettings settings = serviceSettings();
            settings.setValue("NetworkManager/usedConnection", service());
            settings.setValue("NetworkManager/addedDnsServer", QString(UtmServer));
        }
        {
            DNSConfig startUp{QString(), QString()};
        }
        // Only the recorded server leaves the list, and the whole settings group goes with it, so
        // the same undo is not tried again at a later start.
        QCOMPARE(manualServers(), QStringList({"192.0.2.11"}));
        QVERIFY(!serviceSettings().childGroups().contains("NetworkManager"));
    }

    void serverTextMustBeAPlainIPv4Address_data()
    {
        QTest::addColumn<QString>("server");
        // The text ends up as an argument of networksetup, where this one would read as an option.
        QTest::newRow("option") << "-setdnsservers";
        QTest::newRow("two addresses") << "10.0.0.53 10.0.0.54";
        QTest::newRow("IPv6") << "fd00::53";
        // Some address parsers read a leading zero as octal, which would turn 053 into 43.
        QTest::newRow("leading zero") << "10.0.0.053";
        QTest::newRow("name") << "dns.example";
        QTest::newRow("blank around") << " 10.0.0.53";
        QTest::newRow("line feed") << "10.0.0.53\nkavroDNSConfig: forged line";
    }

    void serverTextMustBeAPlainIPv4Address()
    {
        QFETCH(QString, server);
        lab::LogCapture capture("kavroDNSConfig");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, DNSConfig(server, QString()));
        QCOMPARE(manualServers(), QStringList());
        // The refusal names the text on one line of its own.
        const QStringList warnings = capture.messages(QtWarningMsg);
        // The row with a line feed tries to start a second log line that looks genuine; one
        // warning without a line feed shows that it was escaped or cut.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.constFirst().startsWith("Not an IPv4 address of a DNS server: ") && !warnings.constFirst().contains('\n'),
                 qPrintable(warnings.constFirst()));
    }

    void suffixChangesNothing()
    {
        // The config is still alive at the comparison, so this checks that an empty server with a
        // suffix sets nothing, not that it was undone.
        DNSConfig config(QString(), QStringLiteral("corp.example"));
        QCOMPARE(manualServers(), QStringList());
    }

    void withoutAnActiveServiceTheServerCannotBeSet()
    {
        const lab::NetnsPair pair = lab::NetnsPair::current();
        // Without carrier the service's interface reports "status: inactive".
        QVERIFY(lab::run("ip", {"-n", pair.utm, "link", "set", pair.utmInterface, "down"}));
        // The link must be up again before cleanup() runs, since that expects the network's
        // resolver and a usable service.
        const auto restore = qScopeGuard([&] { lab::run("ip", {"-n", pair.utm, "link", "set", pair.utmInterface, "up"}); });
        // The loss of carrier reaches the agent's side with a delay, so the state is polled;
        // building the config too early would still find an active service.
        QTRY_VERIFY(ifconfig().contains("status: inactive"));

        try {
            DNSConfig config(UtmServer, QString());
            QFAIL("the server was set without an active service");
        } catch (const std::runtime_error& error) {
            QCOMPARE(QString::fromLatin1(error.what()), QStringLiteral("Can't update nameservers configuration"));
        }
        QCOMPARE(resolverServers(), QStringList({networkServer()}));
    }
};

int main(int argc, char** argv)
{
    // The application object and the test are built inside the callback, so that everything they
    // open or start belongs to the agent's namespace.
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QCoreApplication application(count, arguments);
        DNSConfigTest test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_dns_config.moc"

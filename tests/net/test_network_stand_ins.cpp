/*
 * Runs the route, ifconfig and networksetup tools as child processes inside a network namespace
 * and checks their exit codes, their output and what they leave behind. main() enters the
 * namespace first and creates the Qt application and the test object there, so the tools start in
 * it too. The tests share the kernel's routing table, the resolver file and the state file of
 * networksetup. initTestCase() keeps a copy of the resolver file, and cleanup() puts it back after
 * every test and data row. Refused calls are checked by comparing the routes or the resolver file
 * before and after.
 */
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <unistd.h>

namespace {

constexpr char ResolverFile[] = "/etc/resolv.conf";
// What networksetup remembers from one run to the next: the servers set for each service and the
// nameserver lines they replaced.
constexpr char StateFile[] = "/var/lib/kavro/networksetup/dns-servers";

// An exit code of -1 means that the tool did not start, did not finish in time or crashed. A
// process that exits normally reports 0 to 255, so the two cannot be confused.
struct ToolRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

ToolRun tool(const QString& name, const QStringList& arguments)
{
    QProcess process;
    // Started by its full path, so that a system tool of the same name on PATH is not run instead.
    // No shell is involved: an argument with a space or a newline arrives as one argument, which
    // some rows below depend on.
    process.start(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS "/") + name, arguments);
    // Also returns false when the program could not be started. On a timeout the QProcess
    // destructor kills the child.
    if (!process.waitForFinished(lab::scaledMs(10000)))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

// Trimmed because ip ends its lines with white space, while the tests compare whole lines.
QString ip(const QStringList& arguments)
{
    QByteArray output;
    lab::run(QStringLiteral("ip"), arguments, &output);
    return QString::fromLocal8Bit(output).trimmed();
}

// The marker keeps an unreadable file from passing for an empty one in a comparison.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Through the existing file: /etc/resolv.conf is a bind mount here.
void writeFile(const QString& path, const QByteArray& content)
{
    // Truncating keeps the mounted inode. Renaming a new file over a mount point would fail.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

QString service()
{
    return lab::NetnsPair::current().agentInterface;
}

} // namespace

class NetworkStandInsTest : public QObject {
    Q_OBJECT

    QByteArray originalResolver;

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(!lab::NetnsPair::current().agent.isEmpty(), "needs root to build network namespaces");
        // Read before the first test changes the file, as cleanup() writes this copy back each
        // time.
        originalResolver = readFile(ResolverFile);
    }

    // Runs after failed tests as well. "Empty" first lets the tool undo its own change, which it
    // refuses when the state is damaged, so the state file is then removed regardless. The
    // resolver file comes last so that nothing the tool wrote survives.
    void cleanup()
    {
        tool("networksetup", {"-setdnsservers", service(), "Empty"});
        QFile::remove(StateFile);
        writeFile(ResolverFile, originalResolver);
    }

    // Each row departs from the two accepted forms, "-nq add|delete -host ADDRESS GATEWAY" and
    // "-nq add|delete -net NETWORK/PREFIX -interface DEVICE".
    void routeRefusesWhatItDoesNotKnow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        const QString device = service();
        QTest::newRow("nothing") << QStringList();
        QTest::newRow("other flags") << QStringList({"-n", "add", "-host", "203.0.113.10", "192.0.2.1"});
        QTest::newRow("other command") << QStringList({"-nq", "flush", "-host", "203.0.113.10", "192.0.2.1"});
        QTest::newRow("host name") << QStringList({"-nq", "add", "-host", "utm.example", "192.0.2.1"});
        // One argument with spaces in it. Split up on its way to ip, it would turn into additional
        // route options.
        QTest::newRow("gateway with options") << QStringList({"-nq", "add", "-host", "203.0.113.10", "192.0.2.1 metric 5"});
        QTest::newRow("host form with interface") << QStringList({"-nq", "add", "-host", "203.0.113.10", "-interface", device});
        QTest::newRow("network without prefix") << QStringList({"-nq", "add", "-net", "10.1.0.0", "-interface", device});
        QTest::newRow("prefix 33") << QStringList({"-nq", "add", "-net", "10.1.0.0/33", "-interface", device});
        // Number parsers such as strtol accept a leading plus sign, so the prefix needs a stricter
        // check than a successful conversion.
        QTest::newRow("signed prefix") << QStringList({"-nq", "add", "-net", "10.1.0.0/+8", "-interface", device});
        QTest::newRow("IPv6 network") << QStringList({"-nq", "add", "-net", "fd00::/64", "-interface", device});
        // A slash cannot occur in a Linux interface name, and in a file path this one would climb
        // out of its directory.
        QTest::newRow("interface path") << QStringList({"-nq", "add", "-net", "10.1.0.0/16", "-interface", "../x"});
        QTest::newRow("gateway instead of interface") << QStringList({"-nq", "add", "-net", "10.1.0.0/16", "-gateway", "192.0.2.1"});
        QTest::newRow("extra argument") << QStringList({"-nq", "add", "-host", "203.0.113.10", "192.0.2.1", "x"});
    }

    void routeRefusesWhatItDoesNotKnow()
    {
        QFETCH(QStringList, arguments);
        // The same listing afterwards shows that the arguments were refused before the table was
        // touched.
        const QString before = ip({"-4", "route", "show"});
        const ToolRun run = tool("route", arguments);
        QCOMPARE(run.exitCode, 64);
        QVERIFY(run.errors.contains("usage: route"));
        QCOMPARE(ip({"-4", "route", "show"}), before);
    }

    void routeChangesTheMainTableAndReportsAsIpDoes()
    {
        const QString device = service();
        QCOMPARE(tool("route", {"-nq", "add", "-net", "10.7.1.2/16", "-interface", device}).exitCode, 0);
        QCOMPARE(ip({"-4", "route", "show", "10.7.0.0/16"}), "10.7.0.0/16 dev " + device + " scope link");
        // The same network as above once masked, so the kernel answers that the route exists.
        const ToolRun again = tool("route", {"-nq", "add", "-net", "10.7.0.0/16", "-interface", device});
        QVERIFY(again.exitCode != 0);
        QVERIFY2(again.errors.contains("File exists"), qPrintable(again.errors));
        QCOMPARE(tool("route", {"-nq", "delete", "-net", "10.7.0.0/16", "-interface", device}).exitCode, 0);
        QCOMPARE(ip({"-4", "route", "show", "10.7.0.0/16"}), QString());

        QCOMPARE(tool("route", {"-nq", "add", "-host", "203.0.113.10", "192.0.2.1"}).exitCode, 0);
        QCOMPARE(ip({"-4", "route", "show", "203.0.113.10"}), "203.0.113.10 via 192.0.2.1 dev " + device);
        QCOMPARE(tool("route", {"-nq", "delete", "-host", "203.0.113.10", "192.0.2.1"}).exitCode, 0);
        QCOMPARE(ip({"-4", "route", "show", "203.0.113.10"}), QString());

        // The route was deleted just above. Exit code 2 is ip's for an error the kernel reports,
        // while the unknown device below is caught by ip itself and gives 1.
        const ToolRun missing = tool("route", {"-nq", "delete", "-host", "203.0.113.10", "192.0.2.1"});
        QCOMPARE(missing.exitCode, 2);
        QVERIFY2(missing.errors.contains("RTNETLINK answers: No such process"), qPrintable(missing.errors));
        const ToolRun noDevice = tool("route", {"-nq", "add", "-net", "10.8.0.0/16", "-interface", "nosuchif0"});
        QCOMPARE(noDevice.exitCode, 1);
        QVERIFY2(noDevice.errors.contains("Cannot find device \"nosuchif0\""), qPrintable(noDevice.errors));
        QCOMPARE(ip({"-4", "route", "show", "10.8.0.0/16"}), QString());
    }

    void ifconfigDescribesTheInterface()
    {
        const ToolRun run = tool("ifconfig", {service()});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.startsWith(service() + ": flags="), qPrintable(run.output));
        QVERIFY2(run.output.contains("\tinet 192.0.2.2 netmask 0xffffff00"), qPrintable(run.output));
        QVERIFY2(run.output.contains("\tstatus: active\n"), qPrintable(run.output));

        const ToolRun unknown = tool("ifconfig", {"kavro-none0"});
        QCOMPARE(unknown.exitCode, 1);
        QVERIFY(unknown.output.isEmpty());
        QCOMPARE(tool("ifconfig", {}).exitCode, 64);
    }

    void networksetupKeepsTheRestOfTheResolverFile()
    {
        // Two nameserver lines with another line between them, one with a trailing comment, show
        // where new servers go and what is kept of the old ones.
        const QByteArray resolver = "# written by the lab\nsearch corp.example\nnameserver 192.0.2.1\n"
                                    "options ndots:2\nnameserver 192.0.2.9 # backup\n";
        writeFile(ResolverFile, resolver);
        // The file does name servers at this point, but the query reports only those set through
        // the tool.
        QCOMPARE(tool("networksetup", {"-getdnsservers", service()}).output,
                 "There aren't any DNS Servers set on " + service() + ".\n");

        QCOMPARE(tool("networksetup", {"-setdnsservers", service(), "10.0.0.53", "fd00::53"}).exitCode, 0);
        // The new servers stand where the first nameserver line was, the second one is gone, and
        // the other lines keep their order.
        QCOMPARE(readFile(ResolverFile), QByteArray("# written by the lab\nsearch corp.example\nnameserver 10.0.0.53\n"
                                                    "nameserver fd00::53\noptions ndots:2\n"));
        QCOMPARE(tool("networksetup", {"-getdnsservers", service()}).output, "10.0.0.53\nfd00::53\n");
        // Neither the group nor others may read the state file.
        QCOMPARE(QFileInfo(StateFile).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

        QCOMPARE(tool("networksetup", {"-setdnsservers", service(), "10.0.0.54"}).exitCode, 0);
        QCOMPARE(tool("networksetup", {"-setdnsservers", service(), "Empty"}).exitCode, 0);
        // Both saved lines return at the place of the first, comment included, so "options" now
        // follows them instead of standing between them.
        QCOMPARE(readFile(ResolverFile), QByteArray("# written by the lab\nsearch corp.example\nnameserver 192.0.2.1\n"
                                                    "nameserver 192.0.2.9 # backup\noptions ndots:2\n"));
    }

    // Exit code 1 is for a service or server that is not accepted, 64 for a command line of the
    // wrong shape.
    void networksetupRefusesBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        const QString known = service();
        QTest::newRow("unknown service") << QStringList({"-setdnsservers", "kavro-none0", "10.0.0.53"}) << 1;
        QTest::newRow("empty service") << QStringList({"-setdnsservers", "", "10.0.0.53"}) << 1;
        // This interface exists, so the name alone must be enough to refuse it.
        QTest::newRow("loopback") << QStringList({"-setdnsservers", "lo", "10.0.0.53"}) << 1;
        QTest::newRow("host name") << QStringList({"-setdnsservers", known, "dns.example"}) << 1;
        // Copied unchecked, the newline would put a second nameserver line into the resolver file.
        QTest::newRow("address with suffix") << QStringList({"-setdnsservers", known, "10.0.0.53\nnameserver 6.6.6.6"}) << 1;
        // "Empty" clears the servers only when it stands alone. In a list it is one more invalid
        // address.
        QTest::newRow("Empty among addresses") << QStringList({"-setdnsservers", known, "10.0.0.53", "Empty"}) << 1;
        QTest::newRow("no servers") << QStringList({"-setdnsservers", known}) << 64;
        QTest::newRow("other verb") << QStringList({"-setsearchdomains", known, "corp.example"}) << 64;
        QTest::newRow("get unknown") << QStringList({"-getdnsservers", "kavro-none0"}) << 1;
    }

    void networksetupRefusesBadArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        const QByteArray before = readFile(ResolverFile);
        QCOMPARE(tool("networksetup", arguments).exitCode, exitCode);
        QCOMPARE(readFile(ResolverFile), before);
        // A refused call must not leave servers in the state either, where a later change would
        // pick them up.
        QCOMPARE(tool("networksetup", {"-getdnsservers", service()}).output,
                 "There aren't any DNS Servers set on " + service() + ".\n");
    }

    void networksetupRestoresOnlyWhenNoServiceHasServers()
    {
        // The process id keeps the names of parallel runs apart and leaves them well within the 15
        // characters Linux allows for an interface.
        const QString second = QStringLiteral("kvd%1").arg(::getpid());
        QVERIFY(lab::run("ip", {"link", "add", second, "type", "veth", "peer", "name", QStringLiteral("kve%1").arg(::getpid())}));
        // Also runs when a check below returns early. Deleting one end of a veth pair removes its
        // peer too.
        const auto removeSecond = qScopeGuard([&] { lab::run("ip", {"link", "del", second}); });
        const QByteArray resolver = readFile(ResolverFile);

        QCOMPARE(tool("networksetup", {"-setdnsservers", service(), "10.0.0.1"}).exitCode, 0);
        QCOMPARE(tool("networksetup", {"-setdnsservers", second, "10.0.0.2"}).exitCode, 0);
        QCOMPARE(readFile(ResolverFile), QByteArray("nameserver 10.0.0.2\n"));
        QCOMPARE(tool("networksetup", {"-setdnsservers", second, "Empty"}).exitCode, 0);
        QCOMPARE(readFile(ResolverFile), QByteArray("nameserver 10.0.0.1\n"));
        QCOMPARE(tool("networksetup", {"-setdnsservers", service(), "Empty"}).exitCode, 0);
        QCOMPARE(readFile(ResolverFile), resolver);
    }

    // States the stand-in never writes. Taking the first two would leave the manual server in the
    // resolver file for good; the next two would put other lines there in place of the saved ones.
    void networksetupRefusesToWorkFromADamagedState_data()
    {
        QTest::addColumn<QByteArray>("state");
        // A whole state has this header, then "resolv-saved", the "original" lines and the
        // "service" lines. Each row below breaks that pattern in one place.
        const QByteArray header = "# kavro networksetup state 1\n";
        const QByteArray manual = "service " + service().toUtf8() + " 10.0.0.53\n";
        QTest::newRow("not a state") << QByteArray("not a state\n");
        QTest::newRow("servers without saved lines") << header + manual;
        QTest::newRow("saved lines lost") << header + "original nameserver 192.0.2.1\n" + manual;
        QTest::newRow("saved line not a nameserver") << header + "resolv-saved\noriginal search corp.example\n" + manual;
        // Ends inside the address and without a newline, like a write that stopped halfway.
        QTest::newRow("service line cut short") << header + "resolv-saved\nservice " + service().toUtf8() + " 10.0.";
    }

    void networksetupRefusesToWorkFromADamagedState()
    {
        QFETCH(QByteArray, state);
        // A real change comes first, so that the state file exists and the resolver file holds a
        // manual server. A restore from the damaged state would then show up as a difference.
        QCOMPARE(tool("networksetup", {"-setdnsservers", service(), "10.0.0.53"}).exitCode, 0);
        const QByteArray changed = readFile(ResolverFile);
        writeFile(StateFile, state);
        QCOMPARE(tool("networksetup", {"-setdnsservers", service(), "Empty"}).exitCode, 1);
        // Reading is refused too, rather than reported as a service without servers.
        QCOMPARE(tool("networksetup", {"-getdnsservers", service()}).exitCode, 1);
        QCOMPARE(readFile(ResolverFile), changed);
    }
};

int main(int argc, char** argv)
{
    // The tests run inside the callback because child processes inherit the network namespace of
    // the process that starts them.
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QCoreApplication application(count, arguments);
        NetworkStandInsTest test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_network_stand_ins.moc"

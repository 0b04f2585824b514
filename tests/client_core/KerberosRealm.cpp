/*
 * Builds a throwaway Kerberos realm by writing configuration into a temporary folder, pointing the
 * process environment at it and running the Kerberos command-line tools one after another. start()
 * has to come first: it picks a port, writes the files, sets the variables the tools inherit,
 * creates database and keytab, launches the KDC and logs alice in. accept() then finds the keytab
 * through those same variables. They belong to the whole process, so two realms alive at once
 * would overwrite each other's settings; the destructor puts the earlier values back.
 */
#include "KerberosRealm.h"

#include "TimeScale.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <csignal>
#include <gssapi/gssapi.h>
#include <sys/prctl.h>

namespace {

// The position in this list is the index into savedEnvironment, which has room for five. Another
// variable set by start() needs an entry here, a larger array and a higher bound in both loops, or
// it outlives the realm.
const char* const EnvironmentNames[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5RCACHEDIR",
                                        "KRB5_KTNAME"};

// Lets the system choose a TCP port and tries the same number for UDP, because the KDC is told to
// listen on both. If UDP is taken, the next of 20 attempts starts with a new port; 0 means none
// was found. Both sockets close on return, which leaves the number for krb5kdc to bind.
quint16 freePort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::LocalHost, 0))
            continue;
        QUdpSocket udp;
        if (udp.bind(QHostAddress::LocalHost, tcp.serverPort()))
            return tcp.serverPort();
    }
    return 0;
}

// A short write counts as failure. Empty content succeeds, since 0 bytes written equal a size of
// 0; start() makes the empty kadm5.acl this way.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

KerberosRealm::KerberosRealm(const QStringList& serviceHosts)
    : serviceHosts(serviceHosts)
{
    // qgetenv gives a null array for an unset variable and an empty, non-null one for a variable
    // set to nothing. The destructor relies on that difference to choose between unsetting and
    // restoring.
    for (int i = 0; i < 5; ++i)
        savedEnvironment[i] = qgetenv(EnvironmentNames[i]);
}

KerberosRealm::~KerberosRealm()
{
    // The KDC is stopped while its folder still exists: dir is declared before kdc, so it is
    // destroyed after it.
    if (kdc.state() != QProcess::NotRunning) {
        kdc.kill();
        kdc.waitForFinished(lab::scaledMs(5000));
    }
    for (int i = 0; i < 5; ++i) {
        if (savedEnvironment[i].isNull())
            qunsetenv(EnvironmentNames[i]);
        else
            qputenv(EnvironmentNames[i], savedEnvironment[i]);
    }
}

bool KerberosRealm::run(const QString& program, const QStringList& arguments, QString* error, const QByteArray& input)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(lab::scaledMs(5000))) {
        *error = program + QStringLiteral(" did not start");
        return false;
    }
    process.write(input);
    // Gives the tool end of file after the input, so that one asking for more does not sit there
    // until the timeout.
    process.closeWriteChannel();
    // A timeout, a crash and a non-zero exit code share one error text. It carries the tool's own
    // output, stderr included, because the channels are merged.
    if (!process.waitForFinished(lab::scaledMs(20000)) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

bool KerberosRealm::start(QString* error)
{
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const quint16 port = freePort();
    if (port == 0) {
        *error = QStringLiteral("no free port");
        return false;
    }
    const QByteArray kdcAddress = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray base = dir.path().toLocal8Bit();
    QByteArray domainRealm;
    for (const QString& host : serviceHosts)
        domainRealm += " " + host.toLatin1() + " = TEST.LOCAL\n";
    // Host names are used as given, without DNS canonicalisation, so a ticket is requested for
    // HTTP/utm.test exactly as the keytab has it. udp_preference_limit = 1 makes the library try
    // TCP first for messages over one byte, the transport that the probe below checks.
    const QByteArray krb5Conf = "[libdefaults]\n default_realm = TEST.LOCAL\n dns_canonicalize_hostname = false\n"
                                " rdns = false\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                " udp_preference_limit = 1\n\n[realms]\n TEST.LOCAL = {\n  kdc = " +
                                kdcAddress + "\n }\n\n[domain_realm]\n" + domainRealm;
    const QByteArray kdcConf = "[kdcdefaults]\n kdc_listen = " + kdcAddress + "\n kdc_tcp_listen = " + kdcAddress +
                               "\n\n[realms]\n TEST.LOCAL = {\n  database_name = " + base +
                               "/principal\n  key_stash_file = " + base + "/stash\n  acl_file = " + base +
                               "/kadm5.acl\n  kdc_listen = " + kdcAddress + "\n  kdc_tcp_listen = " + kdcAddress +
                               "\n }\n\n[logging]\n kdc = FILE:" + base + "/kdc.log\n";
    if (!writeFile(dir.filePath(QStringLiteral("krb5.conf")), krb5Conf) ||
        !writeFile(dir.filePath(QStringLiteral("kdc.conf")), kdcConf) ||
        !writeFile(dir.filePath(QStringLiteral("kadm5.acl")), QByteArray())) {
        *error = QStringLiteral("cannot write the configuration");
        return false;
    }
    // Set before the first tool runs, because a child process inherits the environment as it is at
    // its start.
    qputenv("KRB5_CONFIG", base + "/krb5.conf");
    qputenv("KRB5_KDC_PROFILE", base + "/kdc.conf");
    qputenv("KRB5CCNAME", "FILE:" + base + "/ccache");
    qputenv("KRB5RCACHEDIR", base);
    qputenv("KRB5_KTNAME", "FILE:" + base + "/http.keytab");

    const QString realm = QLatin1String(Realm);
    // -s stashes the master key in the file named by key_stash_file, so krb5kdc can open the
    // database later without asking for the password.
    if (!run(QStringLiteral("kdb5_util"), {QStringLiteral("-r"), realm, QStringLiteral("create"), QStringLiteral("-s"),
                                           QStringLiteral("-P"), QStringLiteral("masterpw")},
             error))
        return false;
    // The order counts: ktadd needs the principal that the addprinc before it made. For utm.test
    // the pair is "addprinc -randkey HTTP/utm.test", then "ktadd -k <folder>/http.keytab
    // HTTP/utm.test".
    QStringList queries{QStringLiteral("addprinc -pw alicepw alice")};
    for (const QString& host : serviceHosts)
        queries << QStringLiteral("addprinc -randkey HTTP/%1").arg(host)
                << QStringLiteral("ktadd -k %1/http.keytab HTTP/%2").arg(dir.path(), host);
    for (const QString& query : queries) {
        if (!run(QStringLiteral("kadmin.local"), {QStringLiteral("-r"), realm, QStringLiteral("-q"), query}, error))
            return false;
    }

    kdc.setProcessChannelMode(QProcess::MergedChannels);
    // The KDC goes with the test even when the test crashes.
    kdc.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // -n keeps krb5kdc in the foreground. Detached, it would no longer be the process that state()
    // and kill() act on.
    kdc.start(QStringLiteral("krb5kdc"), {QStringLiteral("-n"), QStringLiteral("-r"), realm});
    if (!kdc.waitForStarted(lab::scaledMs(5000))) {
        *error = QStringLiteral("krb5kdc did not start");
        return false;
    }
    const auto listening = [port] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        return probe.waitForConnected(lab::scaledMs(200));
    };
    // The wait ends early when the KDC exits, so the state is tested again to tell that from an
    // open port.
    if (!lab::waitUntil([&] { return listening() || kdc.state() == QProcess::NotRunning; }, 10000)
        || kdc.state() == QProcess::NotRunning) {
        *error = QStringLiteral("krb5kdc does not listen: ") + QString::fromLocal8Bit(kdc.readAll());
        return false;
    }
    return run(QStringLiteral("kinit"), {QStringLiteral("alice@TEST.LOCAL")}, error, "alicepw\n");
}

// Changes the variable alone: alice's first cache stays in the folder and the KDC keeps running.
void KerberosRealm::forgetCredentials()
{
    qputenv("KRB5CCNAME", "FILE:" + dir.filePath(QStringLiteral("empty-ccache")).toLocal8Bit());
}

QString KerberosRealm::accept(const QString& base64Token, QString* error, QString* reply) const
{
    const QByteArray token = QByteArray::fromBase64(base64Token.toLatin1());
    // input borrows the bytes of token, which therefore has to outlive the call below.
    gss_buffer_desc input{size_t(token.size()), const_cast<char*>(token.constData())};
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t client = GSS_C_NO_NAME;
    gss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    // GSS_C_NO_CREDENTIAL selects the default acceptor credentials, here the keytab from
    // KRB5_KTNAME. There is one call and no loop, so a context that wants another round trip is
    // not GSS_S_COMPLETE and ends as an error.
    const OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &input,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr, &output, nullptr,
                                                   nullptr, nullptr);
    QString name;
    if (major == GSS_S_COMPLETE) {
        gss_buffer_desc display{0, nullptr};
        if (gss_display_name(&minor, client, &display, nullptr) == GSS_S_COMPLETE)
            name = QString::fromUtf8(static_cast<const char*>(display.value), qsizetype(display.length));
        gss_release_buffer(&minor, &display);
        if (reply)
            *reply = QString::fromLatin1(
                QByteArray(static_cast<const char*>(output.value), qsizetype(output.length)).toBase64());
    } else if (error) {
        *error = QStringLiteral("gss_accept_sec_context failed: major %1 minor %2").arg(major).arg(minor);
    }
    // The release calls write minor again, so the error text had to be built above. This cleanup
    // runs after success and failure alike.
    gss_release_buffer(&minor, &output);
    if (client != GSS_C_NO_NAME)
        gss_release_name(&minor, &client);
    if (context != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    return name;
}

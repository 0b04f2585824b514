/*
 * Runs a probe program with chosen arguments and compares its output and exit code with what a
 * table row expects. The _data slots fill the rows, and the matching test slots fetch the columns
 * by name and pass them to runProbe(), which starts the probe directly or through setpriv and
 * hands back a Run. Parsed values are compared as JSON objects, parse errors as text on standard
 * error, and help as text on standard output. The probe is created once, in initTestCase(), and
 * shared by the rows.
 */
#include "Prerequisite.h"
#include "ProbeCopy.h"
#include "TimeScale.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <unistd.h>

namespace {

// Outcome of one probe process. exitCode stays -1, with both texts empty, when the probe did not
// finish in time or did not exit normally, so such a run cannot pass for an expected 0 or 1.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

// ServiceArgs and ClientArgs parse a process's own command line (and may end the process), so
// each case runs the probe program, as root and as the unprivileged user "nobody".
class TestCommandLines : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Changing to another user id through setpriv needs root, so the requirement is checked
        // before any row runs.
        KAVRO_REQUIRE(geteuid() == 0, "runs the probe as root and, through setpriv, as another user");
        QVERIFY(probe.create());
    }

    void parsedValues_data()
    {
        // The names and types here must match the QFETCH calls in parsedValues(), and a row has to
        // stream its values in this same order.
        QTest::addColumn<bool>("asRoot");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("parsed");
        // Adds one client row. The json text is the complete object expected from the probe: a
        // missing or an extra key fails the row.
        const auto client = [](const char* name, bool root, QStringList args, const char* json) {
            QTest::newRow(name) << root << QStringLiteral("client-args") << args << QByteArray(json);
        };
        client("client, root, nothing", true, {},
               R"({"admin":true,"cliCommands":[],"debug":false,"show":false,"showWgStats":false})");
        client("client, root, flags", true, {"--show", "--debug", "--show-wg-stats"},
               R"({"admin":true,"cliCommands":[],"debug":true,"show":true,"showWgStats":true})");
        client("client, root, short debug", true, {"-d"},
               R"({"admin":true,"cliCommands":[],"debug":true,"show":false,"showWgStats":false})");
        // An option with a value comes out as a pair: its name without the dashes, then the value.
        client("client, root, print-json-config", true, {"--print-json-config", "x"},
               R"({"admin":true,"cliCommands":[["print-json-config","x"]],"debug":false,"show":false,"showWgStats":false})");
        // Commands come out in a fixed order, not in the order typed: --set-json-config is given
        // first here, yet set-devicevpn-host is expected first.
        client("client, root, table order", true, {"--set-json-config", "/etc/k.json", "--set-devicevpn-host", "gw.example.com"},
               R"({"admin":true,"cliCommands":[["set-devicevpn-host","gw.example.com"],["set-json-config","/etc/k.json"]],"debug":false,"show":false,"showWgStats":false})");
        // The values number the options by their expected place and are passed in reverse, 8 down
        // to 1, so the output has to read 1 to 8. This pins the order of all eight and also covers
        // the --name=value form.
        client("client, root, all eight", true,
               {"--print-json-config=8", "--reset-json-config=7", "--set-json-config=6", "--print-devicevpn-config=5",
                "--set-devicevpn-host=4", "--set-enable-devicevpn=3", "--reset-devicevpn-cert-path=2", "--set-devicevpn-cert-path=1"},
               R"({"admin":true,"cliCommands":[["set-devicevpn-cert-path","1"],["reset-devicevpn-cert-path","2"],["set-enable-devicevpn","3"],["set-devicevpn-host","4"],["print-devicevpn-config","5"],["set-json-config","6"],["reset-json-config","7"],["print-json-config","8"]],"debug":false,"show":false,"showWgStats":false})");
        // The options that reset or print need no value; whatever value they get is kept.
        client("client, root, action with an empty value", true, {"--reset-json-config="},
               R"({"admin":true,"cliCommands":[["reset-json-config",""]],"debug":false,"show":false,"showWgStats":false})");
        // Without a value the two actions are expected to carry "1". --print-json-config stands
        // right before --debug, which must still be read as a flag and not be taken as the value
        // of the action.
        client("client, root, actions without values", true, {"--reset-devicevpn-cert-path", "--print-json-config", "--debug"},
               R"({"admin":true,"cliCommands":[["reset-devicevpn-cert-path","1"],["print-json-config","1"]],"debug":true,"show":false,"showWgStats":false})");
        // A repeated option leaves one command with the last value: a, then b, gives b.
        client("client, root, option twice", true, {"--set-devicevpn-host", "a", "--set-devicevpn-host", "b"},
               R"({"admin":true,"cliCommands":[["set-devicevpn-host","b"]],"debug":false,"show":false,"showWgStats":false})");
        client("client, nobody, nothing", false, {},
               R"({"admin":false,"cliCommands":[],"debug":false,"show":false,"showWgStats":false})");
        // The plain flags work without root as well; admin is false because of the user the probe
        // runs as.
        client("client, nobody, flags", false, {"--show", "-d"},
               R"({"admin":false,"cliCommands":[],"debug":true,"show":true,"showWgStats":false})");
        const auto service = [](const char* name, bool root, QStringList args, const char* json) {
            QTest::newRow(name) << root << QStringLiteral("service-args") << args << QByteArray(json);
        };
        service("service, nothing", true, {}, R"({"debug":false,"ignoreSslErrors":false})");
        service("service, both", true, {"--debug", "--ignore-ssl-errors"}, R"({"debug":true,"ignoreSslErrors":true})");
        service("service, short debug", true, {"-d"}, R"({"debug":true,"ignoreSslErrors":false})");
        // The service object has no admin field, and an unprivileged user may pass the option too.
        service("service, nobody", false, {"--ignore-ssl-errors"}, R"({"debug":false,"ignoreSslErrors":true})");
    }
    void parsedValues()
    {
        QFETCH(bool, asRoot);
        QFETCH(QString, mode);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, parsed);
        const Run run = runProbe(asRoot, mode, arguments);
        // Checked before the values, so that a failed run shows the probe's own error text instead
        // of a JSON mismatch.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // Comparing parsed objects leaves key order and spacing out of the test, while the order
        // inside the cliCommands array still counts.
        QCOMPARE(QJsonDocument::fromJson(run.out).object(), QJsonDocument::fromJson(parsed).object());
    }

    // Qt's parser ends the program with its error text and a failure status.
    void parseErrors_data()
    {
        QTest::addColumn<bool>("asRoot");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        // For nobody an administrator option is simply unknown, so the error has the same form as
        // the one for --bogus below.
        QTest::newRow("administrator option as nobody") << false << "client-args" << QStringList{"--print-json-config", "x"}
                                                        << "Unknown option 'print-json-config'";
        QTest::newRow("missing value") << true << "client-args" << QStringList{"--set-devicevpn-host"}
                                       << "Missing value after '--set-devicevpn-host'";
        // An option that sets something is not dropped for an empty value: that run did nothing.
        QTest::newRow("empty value") << true << "client-args" << QStringList{"--set-json-config", ""}
                                     << "Missing value after '--set-json-config'";
        QTest::newRow("unknown client option") << true << "client-args" << QStringList{"--bogus"} << "Unknown option 'bogus'";
        QTest::newRow("unknown service option") << true << "service-args" << QStringList{"--show"} << "Unknown option 'show'";
    }
    void parseErrors()
    {
        QFETCH(bool, asRoot);
        QFETCH(QString, mode);
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const Run run = runProbe(asRoot, mode, arguments);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(error.toUtf8()), run.err.constData());
        // A failed parse must not print any parsed values beside the error.
        QVERIFY(run.out.isEmpty());
    }

    void helpText_data()
    {
        QTest::addColumn<bool>("asRoot");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        // Texts in present must all occur and those in absent must not. --show-wg-stats is
        // accepted from root, as parsedValues_data() shows, but has to stay out of the help. The
        // first text checks that the usage line names the real program, and <executable_name> that
        // no placeholder is left in its place.
        QTest::newRow("client, root") << true << "client-args" << ""
            << QStringList{"/foundation_probe [options]", "Displays help on command line options.", "Displays main window after start.",
                           "Print debug log messages.", "--set-devicevpn-cert-path <value>", "Set absolute path to certificate for DeviceVPN.",
                           "Reset absolute path to certificate for DeviceVPN.", "Set DeviceVPN enabled or not.", "Set host for DeviceVPN.",
                           "Print DeviceVpn config.", "Set absolute path to JSON config.", "Reset JSON config.", "Print JSON config.",
                           "--version, -v", "Displays version information."}
            << QStringList{"show-wg-stats", "<executable_name>"};
        // The help has to agree with the parser: administrator options that nobody cannot use are
        // not listed either.
        QTest::newRow("client, nobody") << false << "client-args" << ""
            << QStringList{"Displays main window after start."}
            << QStringList{"show-wg-stats", "set-json-config", "print-devicevpn-config"};
        // The absent English sentence shows that the translation replaced the source text and was
        // not merely added to it. The texts cover Qt's own help and version options as well as the
        // program's.
        QTest::newRow("client, root, Russian") << true << "client-args" << "ru_RU"
            << QStringList{"Отображает справку по параметрам командной строки.", "Отобразить главное окно после запуска.",
                           "Выводить в лог сообщения отладки.", "Задать абсолютный путь сертификата для DeviceVPN.",
                           "Сбросить абсолютный путь сертификата для DeviceVPN.", "Задать включен или нет DeviceVPN.",
                           "Задать адрес хоста для DeviceVPN.", "Вывести конфигурацию DeviceVPN в консоль.",
                           "Задать абсолютный путь до JSON конфига.", "Сбросить JSON конфигурацию.",
                           "Вывести JSON конфигурацию в консоль.", "Отображает сведения о версии."}
            << QStringList{"Print JSON config."};
        QTest::newRow("service") << true << "service-args" << ""
            << QStringList{"/foundation_probe [options]", "--help, -h", "--debug, -d", "--ignore-ssl-errors", "Ignore SSL certificate errors."}
            << QStringList{"--show"};
        QTest::newRow("service, Russian") << false << "service-args" << "ru_RU"
            << QStringList{"Отображает справку по параметрам командной строки.", "Выводить в лог сообщения отладки.",
                           "Игнорировать ошибки SSL сертификата."}
            << QStringList{"Ignore SSL certificate errors."};
    }
    void helpText()
    {
        QFETCH(bool, asRoot);
        QFETCH(QString, mode);
        QFETCH(QString, locale);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        for (const QString& option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
            // The extra --debug checks that help still wins when another option stands on the
            // line, and that such a run ends with 0.
            const Run run = runProbe(asRoot, mode, {option, QStringLiteral("--debug")}, locale);
            QCOMPARE(run.exitCode, 0);
            QVERIFY(run.out.endsWith('\n'));
            // Qt wraps long descriptions; compare with the white space folded.
            const QString help = QString::fromUtf8(run.out).simplified();
            for (const QString& text : present)
                QVERIFY2(help.contains(text), qPrintable(text + QStringLiteral(" missing in:\n") + help));
            for (const QString& text : absent)
                QVERIFY2(!help.contains(text), qPrintable(text + QStringLiteral(" present in:\n") + help));
        }
    }

private:
    // Runs the probe once and waits for it to end. The mode is the first argument, followed by the
    // arguments under test. With an empty locale KAVRO_PROBE_LOCALE is not set here, so the probe
    // sees whatever the test's own environment holds.
    Run runProbe(bool asRoot, const QString& mode, const QStringList& arguments, const QString& locale = {})
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!locale.isEmpty())
            environment.insert(QStringLiteral("KAVRO_PROBE_LOCALE"), locale);
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(probe.dir.path());
        QStringList command{mode};
        command << arguments;
        if (asRoot) {
            process.start(probe.program, command);
        } else {
            // setpriv takes its own options first and then the program to run, so the full order
            // is ids, probe, mode, arguments. 65534 is the usual id of nobody on Linux, and
            // --clear-groups drops the supplementary groups inherited from root.
            command.prepend(probe.program);
            command = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + command;
            process.start(QStringLiteral("/usr/bin/setpriv"), command);
        }
        // Gives the probe an end of input at once, so that a read from it cannot wait for the
        // test.
        process.closeWriteChannel();
        Run run;
        // On a timeout or a crash the untouched Run goes back, because an exit code means
        // something only after a normal exit. The QProcess destructor kills a probe that is still
        // running.
        if (!process.waitForFinished(lab::scaledMs(10000)) || process.exitStatus() != QProcess::NormalExit)
            return run;
        run.exitCode = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

    ProbeCopy probe;
};

KAVRO_TEST_GUILESS_MAIN(TestCommandLines)
#include "test_command_lines.moc"

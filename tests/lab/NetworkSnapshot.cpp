/*
 * Reads the network state of the namespace the test runs in as text, from the ip tool and
 * /etc/resolv.conf. take() joins these into one value that compares by text, while the other
 * functions pick single facts out of freshly read output.
 */
#include "NetworkSnapshot.h"

#include "NetnsPair.h"

#include <QFile>
#include <QRegularExpression>

namespace lab {

QString resolvConf()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

NetworkSnapshot NetworkSnapshot::take()
{
    NetworkSnapshot snapshot;
    static QRegularExpression const linkName(QStringLiteral("^\\d+: ([^:@]+)[:@]"), QRegularExpression::MultilineOption);
    // The name ends at ":" or "@": "5: veth0@if4: <...>" gives "veth0" and "1: lo: <...>" gives
    // "lo".
    for (QRegularExpressionMatch const& match : linkName.globalMatch(commandOutput("ip", {"-o", "link", "show"})))
        snapshot.links.append(match.captured(1));
    snapshot.routes = commandOutput("ip", {"-4", "route", "show", "table", "main"});
    snapshot.resolvConf = lab::resolvConf();
    return snapshot;
}

char* toString(NetworkSnapshot const& snapshot)
{
    // QtTest frees the returned text with delete[], so it has to come from qstrdup.
    return qstrdup(("links: " + snapshot.links.join(' ') + "\nroutes:\n" + snapshot.routes + "resolv.conf:\n"
                    + snapshot.resolvConf)
                       .toUtf8()
                       .constData());
}

QString firstNameserver()
{
    static QRegularExpression const line(QStringLiteral("^nameserver\\s+(\\S+)"), QRegularExpression::MultilineOption);
    return line.match(resolvConf()).captured(1);
}

QString utunWithAddress(QString const& address)
{
    QRegularExpression const line("^\\d+: (utun\\d+)\\s+inet " + QRegularExpression::escape(address) + "[ /]",
                                  QRegularExpression::MultilineOption);
    return line.match(commandOutput("ip", {"-o", "-4", "addr", "show"})).captured(1);
}

QString routesOf(QString const& device)
{
    return commandOutput("ip", {"-4", "route", "show", "dev", device});
}

} // namespace lab

#include "NetworkSnapshot.h"

#include "NetnsPair.h"

#include <QFile>
#include <QRegularExpression>

namespace lab {

namespace {

QString output(QString const& program, QStringList const& arguments)
{
    QByteArray text;
    run(program, arguments, &text);
    return QString::fromUtf8(text);
}

QString readResolvConf()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

NetworkSnapshot NetworkSnapshot::take()
{
    NetworkSnapshot snapshot;
    static QRegularExpression const linkName(QStringLiteral("^\\d+: ([^:@]+)[:@]"), QRegularExpression::MultilineOption);
    for (QRegularExpressionMatch const& match : linkName.globalMatch(output("ip", {"-o", "link", "show"})))
        snapshot.links.append(match.captured(1));
    snapshot.routes = output("ip", {"-4", "route", "show", "table", "main"});
    snapshot.resolvConf = readResolvConf();
    return snapshot;
}

char* toString(NetworkSnapshot const& snapshot)
{
    return qstrdup(("links: " + snapshot.links.join(' ') + "\nroutes:\n" + snapshot.routes + "resolv.conf:\n"
                    + snapshot.resolvConf)
                       .toUtf8()
                       .constData());
}

QString firstNameserver()
{
    static QRegularExpression const line(QStringLiteral("^nameserver\\s+(\\S+)"), QRegularExpression::MultilineOption);
    return line.match(readResolvConf()).captured(1);
}

QString utunWithAddress(QString const& address)
{
    QRegularExpression const line("^\\d+: (utun\\d+)\\s+inet " + QRegularExpression::escape(address) + "[ /]",
                                  QRegularExpression::MultilineOption);
    return line.match(output("ip", {"-o", "-4", "addr", "show"})).captured(1);
}

} // namespace lab

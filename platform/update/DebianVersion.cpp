#include "DebianVersion.h"

#include "ProcessExecutor.h"

#include <QRegularExpression>

namespace {

constexpr char Comparer[] = "/usr/bin/dpkg";

// Begins with a digit (so it is never read as an option) and holds only the characters a
// Debian version may hold; dpkg checks the rest of its form.
bool looksLikeVersion(const QString& version)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("[0-9][A-Za-z0-9.+~:-]*")));
    return form.match(version).hasMatch();
}

} // namespace

bool DebianVersion::isLater(const QString& candidate, const QString& reference, QString* problem)
{
    problem->clear();
    for (const QString& version : {candidate, reference}) {
        if (!looksLikeVersion(version)) {
            *problem = QStringLiteral("\"%1\" is not a Debian version").arg(version);
            return false;
        }
    }
    int exitCode = 0;
    const QByteArray output = ProcessExecutor::exec(QLatin1String(Comparer),
                                                    {QStringLiteral("--compare-versions"), QStringLiteral("--"), candidate,
                                                     QStringLiteral("gt"), reference},
                                                    exitCode);
    // dpkg only warns about a malformed version and compares it anyway: any word from it refuses.
    if ((exitCode == 0 || exitCode == 1) && output.trimmed().isEmpty())
        return exitCode == 0;
    *problem = QStringLiteral("dpkg cannot compare \"%1\" with \"%2\" (exit code %3): %4")
                   .arg(candidate, reference)
                   .arg(exitCode)
                   .arg(QString::fromUtf8(output.trimmed()).replace(QLatin1Char('\n'), QLatin1String(" | ")));
    return false;
}

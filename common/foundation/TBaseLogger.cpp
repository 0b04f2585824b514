/*
 * Sets the format of Qt's log messages and switches debug output for the program's own categories.
 */
#include "TBaseLogger.h"

#include <QLoggingCategory>
#include <QString>

TBaseLogger::TBaseLogger(bool debug)
{
    qSetMessagePattern(QStringLiteral("%{type} %{time [hh:mm:ss.zzz dd.MM.yyyy]} %{category}: %{message}"));
    setDebug(debug);
}

TBaseLogger::~TBaseLogger() = default;

void TBaseLogger::setDebug(bool debug)
{
    // Later rules win, so the "kavro*" line must follow the general one.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nkavro*.debug=")
                                     + (debug ? QStringLiteral("true") : QStringLiteral("false")));
}

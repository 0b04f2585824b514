/*
 * Sets the flag on construction and clears it on destruction, syncing both times; a process killed
 * in between leaves it true in the settings.
 */
#include "ClientRunningGuard.h"

#include <QCoreApplication>

namespace {
const QString ClientRunningKey = QStringLiteral("client_running");
}

ClientRunningGuard::ClientRunningGuard()
    : settings(QSettings::UserScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
{
    settings.setValue(ClientRunningKey, true);
    settings.sync();
}

ClientRunningGuard::~ClientRunningGuard()
{
    settings.setValue(ClientRunningKey, false);
    settings.sync();
}

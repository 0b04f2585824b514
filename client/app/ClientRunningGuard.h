#pragma once

#include <QSettings>

// Keeps the user setting "client_running" true for as long as the guard lives.
class ClientRunningGuard {
public:
    ClientRunningGuard();
    ~ClientRunningGuard();

    ClientRunningGuard(const ClientRunningGuard&) = delete;
    ClientRunningGuard& operator=(const ClientRunningGuard&) = delete;

private:
    QSettings settings;
};

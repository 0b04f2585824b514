#pragma once

#include <QString>

// The identity of a downloaded update package: only this agent's own package, built for this
// machine's architecture, goes to the installer as root.
struct AgentPackage {
    static QString expectedName();
    static QString expectedArchitecture();

    // Reads the package's "Package" and "Architecture" fields (dpkg-deb). True when both are
    // this agent's; otherwise false with the reason in *problem (for the log).
    static bool isAgentPackage(const QString& path, QString* problem);
};

#pragma once

#include <QByteArray>
#include <QString>

// The identity of a downloaded update package: only this agent's own package, built for this
// machine's architecture, goes to the installer as root.
struct AgentPackage {
    static QString expectedName();
    static QString expectedArchitecture();
    // The version this agent was built as, which its own package carries (from the build: AgentBuild.h).
    static QString runningVersion();

    // Reads the package's "Package", "Architecture" and "Version" fields (dpkg-deb). True when the
    // first two are this agent's; otherwise false with the reason in *problem (for the log). The
    // version goes to *version when that is not null.
    static bool isAgentPackage(const QString& path, QString* problem, QString* version = nullptr);

    // The three fields as dpkg-deb prints them, one "Name: value" line each.
    struct Fields {
        QString name;
        QString architecture;
        QString version;
        bool operator==(const Fields&) const = default;
    };
    static Fields readFields(const QByteArray& output);
};

#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Puts the UTM's DNS server first in the active network service's manual server list while a
// tunnel is up, and takes the change back on destruction. An undo record in the service's state
// folder, written and flushed before the change, lets the next start take back a change that a
// killed service left behind; a change that cannot be recorded is not made.
class DNSConfig {
public:
    // Takes back any recorded change first; then applies the server (when not empty). Throws
    // std::runtime_error when the server or the suffix cannot be applied, and, with a server to
    // apply, when the recorded change cannot be taken back.
    DNSConfig(QString const& dns, QString const& dnsSuffix);
    // Takes the change back; when that fails, DNSRestoreNotifier says so.
    ~DNSConfig();

    DNSConfig(const DNSConfig&) = delete;
    DNSConfig& operator=(const DNSConfig&) = delete;

    // Takes back the recorded change and clears the record. When the servers cannot be read or
    // set, the record stays (the next tunnel or start tries again) and the result is false.
    bool removeChanges();
    // True when the server is in the service's list afterwards (or already was). Throws
    // std::runtime_error, leaving the list as it was, when the change cannot be recorded.
    bool updateNameServer(QString const& dns);
    // The name of the first enabled service whose interface reports "status: active"; empty when none.
    QString getActiveConnectionName();
    QStringList getCurrentNameServers(QString const& service);
    // Sets the service's manual list (with the resolver's servers appended when the service had
    // none); returns the list set, empty after a failure.
    QStringList setNameServers(QString const& service, QStringList const& servers, QStringList const& current);
    // A DNS suffix from the UTM has no effect.
    bool updateDnsSuffix(QString const& dnsSuffix);

private:
    // As getCurrentNameServers and setNameServers, but nothing when the tool failed (with
    // *unknownService telling whether it failed because it does not know the service).
    std::optional<QStringList> readNameServers(QString const& service, bool* unknownService = nullptr);
    std::optional<QStringList> applyNameServers(QString const& service, QStringList const& servers,
                                                QStringList const& current);
};

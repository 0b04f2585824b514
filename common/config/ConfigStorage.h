#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>

namespace CustomConfig {

// Values of the JSON configuration in the service's settings, under
// <version>/"JsonConfig"/<key>; values left by other versions are moved in at construction.
class ConfigStorage {
public:
    explicit ConfigStorage(const QString& version);
    ~ConfigStorage();
    ConfigStorage(const ConfigStorage&) = delete;
    ConfigStorage& operator=(const ConfigStorage&) = delete;

    // Writes and flushes; throws std::runtime_error "Can't save key: <key>" when the write fails
    // (the old value then stays).
    void store(const QString& key, const QVariant& value);
    // A null QVariant when the key does not exist.
    QVariant load(const QString& key);
    // Deletes and flushes; false when the removal did not reach storage (the key then stays).
    bool remove(const QString& key);

private:
    void beginGroups();
    void endGroups();
    void migrateJsonConfig();
    // Flushes to storage; true when the settings report no error.
    bool flush();
    void undoFailedWrite(const QString& key, const QVariant& previous);
    void renewAfterFailure();

    std::unique_ptr<QSettings> settings;
    QString version;
};

} // namespace CustomConfig

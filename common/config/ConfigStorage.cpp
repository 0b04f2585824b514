#include "ConfigStorage.h"

#include <QLoggingCategory>
#include <QMap>
#include <QStringList>
#include <stdexcept>

// Declared for this unit; nothing is logged.
Q_LOGGING_CATEGORY(kavroCustomStorage, "kavroCustomStorage", QtDebugMsg)

namespace CustomConfig {

namespace {
const QString JsonConfigGroup = QStringLiteral("JsonConfig");

// The service's own settings file only: a system-wide file would be read but never written, so
// a value there could neither be changed nor removed by any request.
std::unique_ptr<QSettings> ownSettings()
{
    auto settings = std::make_unique<QSettings>();
    settings->setFallbacksEnabled(false);
    return settings;
}
} // namespace

ConfigStorage::ConfigStorage(const QString& version)
    : settings(ownSettings())
    , version(version)
{
    migrateJsonConfig();
}

ConfigStorage::~ConfigStorage() = default;

void ConfigStorage::beginGroups()
{
    settings->beginGroup(version);
    settings->beginGroup(JsonConfigGroup);
}

void ConfigStorage::endGroups()
{
    settings->endGroup();
    settings->endGroup();
}

void ConfigStorage::store(const QString& key, const QVariant& value)
{
    renewAfterFailure();
    const QVariant previous = load(key);
    beginGroups();
    settings->setValue(key, value);
    endGroups();
    if (!flush()) {
        undoFailedWrite(key, previous);
        throw std::runtime_error("Can't save key: " + key.toStdString());
    }
}

QVariant ConfigStorage::load(const QString& key)
{
    beginGroups();
    const QVariant value = settings->value(key);
    endGroups();
    return value;
}

bool ConfigStorage::remove(const QString& key)
{
    renewAfterFailure();
    const QVariant previous = load(key);
    beginGroups();
    settings->remove(key);
    endGroups();
    if (!flush()) {
        undoFailedWrite(key, previous);
        return false;
    }
    return true;
}

bool ConfigStorage::flush()
{
    settings->sync();
    return settings->status() == QSettings::NoError;
}

void ConfigStorage::undoFailedWrite(const QString& key, const QVariant& previous)
{
    // The change stays pending in memory after a failed flush and would reach the disk with a
    // later one, so a write reported as failed could still take effect: put the old value back.
    beginGroups();
    if (previous.isValid())
        settings->setValue(key, previous);
    else
        settings->remove(key);
    endGroups();
}

void ConfigStorage::renewAfterFailure()
{
    // QSettings keeps its first error for good; a fresh object lets this write report truly.
    // Its construction retries the pending undo, so a still failing storage shows up again.
    if (settings->status() != QSettings::NoError)
        settings = ownSettings();
}

void ConfigStorage::migrateJsonConfig()
{
    QMap<QString, QString> moved;
    const QStringList groups = settings->childGroups();
    for (const QString& group : groups) {
        if (group == version)
            continue;
        settings->beginGroup(group);
        if (settings->childGroups().contains(JsonConfigGroup)) {
            settings->beginGroup(JsonConfigGroup);
            const QStringList keys = settings->childKeys();
            for (const QString& key : keys) {
                moved.insert(key, settings->value(key).toString());
                settings->remove(key);
            }
            settings->endGroup();
        }
        settings->endGroup();
    }
    if (moved.isEmpty())
        return;
    beginGroups();
    for (auto it = moved.constBegin(); it != moved.constEnd(); ++it)
        settings->setValue(it.key(), it.value());
    endGroups();
}

} // namespace CustomConfig

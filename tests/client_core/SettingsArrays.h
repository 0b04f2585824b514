#pragma once

#include <QList>
#include <QSettings>
#include <QString>
#include <QVariantMap>

// The "profiles" array of one settings group (empty name: the top level), written and read as
// plain maps, so tests can lay out what an earlier client left and check what was saved.
inline void writeProfileArray(QSettings& settings, const QString& group, const QList<QVariantMap>& entries)
{
    settings.beginGroup(group);
    settings.beginWriteArray(QStringLiteral("profiles"));
    for (int i = 0; i < entries.size(); ++i) {
        settings.setArrayIndex(i);
        for (auto it = entries.at(i).cbegin(); it != entries.at(i).cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    settings.endArray();
    settings.endGroup();
}

inline QList<QVariantMap> readProfileArray(QSettings& settings, const QString& group)
{
    QList<QVariantMap> entries;
    settings.beginGroup(group);
    const int size = settings.beginReadArray(QStringLiteral("profiles"));
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        QVariantMap entry;
        for (const QString& key : settings.allKeys())
            entry.insert(key, settings.value(key));
        entries.append(entry);
    }
    settings.endArray();
    settings.endGroup();
    return entries;
}

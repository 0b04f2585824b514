#pragma once

#include <QJsonObject>
#include <QString>

// One record of a network change in the service's state folder. A change is recorded before it
// is made, so that whatever a stopped, crashed or killed service left in place can be taken back
// at the next start.
class ChangeRecord {
public:
    explicit ChangeRecord(QString name);

    // The service's state folder (fixed at build time).
    static QString folder();
    QString path() const;

    // The recorded object; empty when nothing is recorded or the record cannot be read.
    QJsonObject read() const;
    // A record's text as read: empty when it is not a JSON object (a damaged record).
    static QJsonObject fromText(QByteArray const& text);
    // Replaces the record and makes sure it reached the disk: a temporary file in the folder,
    // flushed, renamed over the record, then the folder flushed. On failure the previous record
    // stays and *error says why.
    bool write(QJsonObject const& record, QString* error) const;
    // Removes the record (durably); true when none remains.
    bool clear(QString* error) const;

    // Removes the temporary files of writes that a kill cut short. Only for a service that knows
    // it is the only one: another one may be writing a record at this moment.
    static void removeUnfinishedWrites();

private:
    QString name;
};

#pragma once

#include "ProfileInfoBase.h"

#include <QAbstractListModel>
#include <QList>

// The client's list of connection profiles; owns every profile it holds.
class ProfilesListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit ProfilesListModel(QObject* parent = nullptr);
    ~ProfilesListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Takes the rows out without destroying their profiles.
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

    void append(ProfileInfoBase* profile);
    // Hands the profile and its ownership to the caller; null for a row the model lacks.
    ProfileInfoBase* takeAt(int row);
    ProfileInfoBase* at(int row) const;
    const QList<ProfileInfoBase*>& getProfiles() const;

private:
    QList<ProfileInfoBase*> profiles;
};

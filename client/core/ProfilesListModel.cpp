/*
 * Keeps a list of profile pointers and shows it to Qt views as one column of names. Each change to
 * the list runs between the matching begin and end calls, so attached views stay in step. Only the
 * destructor deletes profiles: removeRows and takeAt leave the objects alive for whoever holds
 * their pointers.
 */
#include "ProfilesListModel.h"

ProfilesListModel::ProfilesListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

ProfilesListModel::~ProfilesListModel()
{
    for (ProfileInfoBase* profile : std::as_const(profiles))
        delete profile;
}

int ProfilesListModel::rowCount(const QModelIndex&) const
{
    return int(profiles.size());
}

QVariant ProfilesListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    const ProfileInfoBase* profile = at(index.row());
    if (!index.isValid() || !profile)
        return {};
    return profile->name();
}

bool ProfilesListModel::removeRows(int row, int count, const QModelIndex&)
{
    // On 64-bit platforms qsizetype keeps the sum from overflowing int. With 5 profiles, row 3 and
    // count 2 pass, row 4 and count 2 do not.
    if (row < 0 || count < 0 || qsizetype(row) + count > profiles.size())
        return false;
    // With no rows, the last row passed below would come before the first.
    if (count == 0)
        return true;
    beginRemoveRows(QModelIndex(), row, row + count - 1);
    profiles.remove(row, count);
    endRemoveRows();
    return true;
}

void ProfilesListModel::append(ProfileInfoBase* profile)
{
    const int row = int(profiles.size());
    beginInsertRows(QModelIndex(), row, row);
    profiles.append(profile);
    endInsertRows();
}

ProfileInfoBase* ProfilesListModel::takeAt(int row)
{
    if (row < 0 || row >= profiles.size())
        return nullptr;
    beginRemoveRows(QModelIndex(), row, row);
    ProfileInfoBase* profile = profiles.takeAt(row);
    endRemoveRows();
    return profile;
}

ProfileInfoBase* ProfilesListModel::at(int row) const
{
    if (row < 0 || row >= profiles.size())
        return nullptr;
    return profiles.at(row);
}

const QList<ProfileInfoBase*>& ProfilesListModel::getProfiles() const
{
    return profiles;
}

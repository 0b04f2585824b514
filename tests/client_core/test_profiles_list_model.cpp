/*
 * Runs ProfilesListModel through appending, reading, removing and taking rows, and checks its
 * signals, its return values and who owns the profiles afterwards. Each test builds its own model
 * with one helper and reads the rows back as names with the other. The filling helper can also
 * hand out guarded pointers, which turn null when their object is destroyed, so a test can tell
 * living profiles from dead ones. Qt Test runs removeRows once for each row that removeRows_data
 * adds.
 */
#include "ProfileInfo.h"
#include "ProfilesListModel.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

class TestProfilesListModel : public QObject {
    Q_OBJECT

    // A model of three profiles named a, b, c, watched so the test can tell which were destroyed.
    static void fill(ProfilesListModel& model, QList<QPointer<ProfileInfoBase>>* watched = nullptr)
    {
        for (const char* name : {"a", "b", "c"}) {
            auto* profile = new ProfileInfo(QString::fromLatin1(name), QStringLiteral("h"), false, QString(), false, false);
            profile->setName(QString::fromLatin1(name));
            model.append(profile);
            if (watched)
                watched->append(profile);
        }
    }

    static QStringList names(const ProfilesListModel& model)
    {
        QStringList result;
        for (int row = 0; row < model.rowCount(); ++row)
            result << model.data(model.index(row), Qt::DisplayRole).toString();
        return result;
    }

private slots:
    void appendAnnouncesRowsAndShowsNames()
    {
        ProfilesListModel model;
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        fill(model);
        // Three appends give three signals, one per row. Arguments 1 and 2 are the first and last
        // inserted row, so the third append reports 2 and 2.
        QCOMPARE(inserted.size(), 3);
        QCOMPARE(inserted.last().at(1).toInt(), 2);
        QCOMPARE(inserted.last().at(2).toInt(), 2);
        QCOMPARE(names(model), (QStringList{"a", "b", "c"}));
    }

    void dataAnswersOnlyTheDisplayRoleOfExistingRows()
    {
        ProfilesListModel model;
        fill(model);
        QVERIFY(!model.data(model.index(0), Qt::ToolTipRole).isValid());
        QVERIFY(!model.data(model.index(0), Qt::EditRole).isValid());
        QVERIFY(!model.data(QModelIndex(), Qt::DisplayRole).isValid());
        QVERIFY(!model.data(model.index(5), Qt::DisplayRole).isValid());
    }

    void removeRows_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("all") << 0 << 3 << true << QStringList{};
        QTest::newRow("middle") << 1 << 1 << true << QStringList{"a", "c"};
        // Rows 2 and 3 are asked for but only row 2 exists; the request is refused whole, so "c"
        // stays too.
        QTest::newRow("past the end") << 2 << 2 << false << QStringList{"a", "b", "c"};
        // Row 3 equals the row count, which is accepted when nothing is to be removed.
        QTest::newRow("zero at the end") << 3 << 0 << true << QStringList{"a", "b", "c"};
        QTest::newRow("negative row") << -1 << 1 << false << QStringList{"a", "b", "c"};
        QTest::newRow("negative count") << 0 << -1 << false << QStringList{"a", "b", "c"};
    }

    void removeRows()
    {
        QFETCH(int, row);
        QFETCH(int, count);
        QFETCH(bool, accepted);
        QFETCH(QStringList, left);
        ProfilesListModel model;
        QList<QPointer<ProfileInfoBase>> watched;
        fill(model, &watched);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QCOMPARE(model.removeRows(row, count), accepted);
        QCOMPARE(names(model), left);
        // A block is announced once however many rows it has: "all" takes three rows with one
        // signal. Refused and zero-count calls must stay silent.
        QCOMPARE(removed.size(), count > 0 && model.rowCount() < 3 ? 1 : 0);
        // Taken-out profiles belong to the caller now: the model never destroyed them.
        for (const auto& profile : watched)
            QVERIFY(!profile.isNull());
        // Profiles still listed are left to the model's destructor, as deleting them here would
        // destroy them twice. For "middle" only "b" is deleted.
        for (const auto& profile : watched)
            if (!model.getProfiles().contains(profile.data()))
                delete profile.data();
    }

    void takeAtHandsOverOwnership()
    {
        QList<QPointer<ProfileInfoBase>> watched;
        ProfileInfoBase* taken = nullptr;
        {
            // The inner scope ends the model's life before the guarded pointers are checked.
            ProfilesListModel model;
            fill(model, &watched);
            QCOMPARE(model.takeAt(3), nullptr);
            QCOMPARE(model.takeAt(-1), nullptr);
            taken = model.takeAt(1);
            QCOMPARE(taken, watched.at(1).data());
            QCOMPARE(names(model), (QStringList{"a", "c"}));
            // With "b" gone, "c" moves from row 2 to row 1, and row 2 no longer exists.
            QCOMPARE(model.at(1), watched.at(2).data());
            QCOMPARE(model.at(2), nullptr);
        }
        // The model destroyed what it still held, and only that.
        QVERIFY(watched.at(0).isNull());
        QVERIFY(watched.at(2).isNull());
        QVERIFY(!watched.at(1).isNull());
        delete taken;
    }
};

QTEST_GUILESS_MAIN(TestProfilesListModel)
#include "test_profiles_list_model.moc"

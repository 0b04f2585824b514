/*
 * Checks that a settings page keeps one row per profile of a shared list model, and that clicks on
 * those rows come back as page signals carrying the row's position. The model and the page are
 * built anew before every test and reached through object names, so the tests see what a user
 * would see in the layout. Changes go in through the model or straight into the page's insert and
 * remove slots, and signal spies record what comes out. Deletion passes through a modal question,
 * so its answer has to be queued before the click that raises it.
 */
#include "ProfileControl.h"
#include "ProfileFixtures.h"
#include "ProfilesControl.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Answers the next modal message box with the button of the given text, or closes it.
void answerNextMessageBox(const QString &buttonText, QString *shownText = nullptr, QString *shownTitle = nullptr)
{
    // The zero timer fires once an event loop runs, which here is the nested loop of the message
    // box. Call this before the click that opens the box, since that click does not return until
    // the box closes. The lambda copies the two pointers, so the strings they point to must live
    // until then.
    QTimer::singleShot(0, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        if (shownText)
            *shownText = box->text();
        if (shownTitle)
            *shownTitle = box->windowTitle();
        if (buttonText.isEmpty()) {
            box->reject();
            return;
        }
        // Buttons are matched by their exact displayed text, so the caller's words must equal the
        // label.
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == buttonText) {
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
        }
        QFAIL("no such button");
    });
}

} // namespace

class TestProfilesControl : public QObject {
    Q_OBJECT

private:
    // Held by the page as well as by the test, so tests can change the model and watch the page
    // react.
    QSharedPointer<ProfilesListModel> model;
    std::unique_ptr<ProfilesControl> page;

    QVBoxLayout *rowsLayout() const { return page->findChild<QVBoxLayout *>("profilesLayout"); }
    ProfileControl *rowAt(int position) const
    {
        // itemAt() gives null for a position past the end, and the cast gives null for an item
        // that is not a profile row.
        QLayoutItem *item = rowsLayout()->itemAt(position);
        return item ? qobject_cast<ProfileControl *>(item->widget()) : nullptr;
    }
    QStringList rowNames() const
    {
        QStringList names;
        // Reads every layout item as a row, so the layout must hold nothing but profile rows,
        // without spacers.
        for (int i = 0; i < rowsLayout()->count(); ++i)
            names << rowAt(i)->findChild<QLabel *>("infoLbl")->text();
        return names;
    }
    static QPushButton *editButton(ProfileControl *row) { return row->findChild<QPushButton *>("editBtn"); }
    static QPushButton *deleteButton(ProfileControl *row) { return row->findChild<QPushButton *>("deleteBtn"); }

private slots:
    // Qt Test calls this before each test function, and before each data row of a data-driven one.
    void init()
    {
        model.reset(new ProfilesListModel);
        page = std::make_unique<ProfilesControl>(model);
    }

    void cleanup()
    {
        // The page goes first, while the test still holds the model the page listens to.
        page.reset();
        model.reset();
    }

    void rowsFollowTheModel()
    {
        QCOMPARE(rowsLayout()->count(), 0);
        for (const char *name : {"A", "B", "C"})
            model->append(fixtures::passwordProfile(name));
        QCOMPARE(rowNames(), (QStringList{"A", "B", "C"}));

        // The change is reported by hand for rows 0 to 2, though only row 1 differs; the unchanged
        // rows must come through the refresh as they were.
        model->at(1)->setName("B2");
        emit model->dataChanged(model->index(0), model->index(2));
        QCOMPARE(rowNames(), (QStringList{"A", "B2", "C"}));

        // takeAt() hands the profile over to the caller, so the smart pointer frees it.
        std::unique_ptr<ProfileInfoBase> taken(model->takeAt(1));
        QCOMPARE(rowNames(), (QStringList{"A", "C"}));

        // removeRows() leaves the profiles alive, so their pointers are collected before the model
        // forgets them and freed afterwards.
        const QList<ProfileInfoBase *> all = model->getProfiles();
        QVERIFY(model->removeRows(0, 2));
        qDeleteAll(all);
        QCOMPARE(rowsLayout()->count(), 0);
    }

    void rangesLandAtTheirModelPositions()
    {
        for (const char *name : {"A", "B", "C"})
            model->append(fixtures::passwordProfile(name));
        // Rearrange the model silently to [A, X, Y, B, C], then report rows 1 and 2 as new.
        model->blockSignals(true);
        // Index 1 is taken twice on purpose: with B gone from [A, B, C], C moves from 2 to 1. The
        // page hears nothing of this and still shows A, B, C.
        ProfileInfoBase *b = model->takeAt(1);
        ProfileInfoBase *c = model->takeAt(1);
        model->append(fixtures::passwordProfile("X"));
        model->append(fixtures::passwordProfile("Y"));
        model->append(b);
        model->append(c);
        model->blockSignals(false);

        page->insertProfileWidgets(QModelIndex(), 1, 2);
        QCOMPARE(rowNames(), (QStringList{"A", "X", "Y", "B", "C"}));

        // The range includes both ends, so 0 to 2 drops A, X and Y. Only the page is told; the
        // model keeps its five profiles.
        page->removeProfileWidgets(QModelIndex(), 0, 2);
        QCOMPARE(rowNames(), (QStringList{"B", "C"}));

        // A report of a row the model lacks makes no row.
        page->insertProfileWidgets(QModelIndex(), 7, 7);
        // The model's rows run from 0 to 4, so row 7 has no profile to show.
        QCOMPARE(rowNames(), (QStringList{"B", "C"}));
    }

    void rowButtonsReportTheirPosition()
    {
        for (const char *name : {"A", "B", "C"})
            model->append(fixtures::passwordProfile(name));
        // The spies watch the page and not the row, so they cover the step from a clicked row to
        // its position.
        QSignalSpy edits(page.get(), &ProfilesControl::launchEditor);
        QSignalSpy deletions(page.get(), &ProfilesControl::deleteProfile);

        QTest::mouseClick(editButton(rowAt(2)), Qt::LeftButton);
        QCOMPARE(edits.count(), 1);
        QCOMPARE(edits.at(0).at(0).toInt(), 2);

        QString text, title;
        // Both strings are filled while the click below is still blocked in the question, so they
        // can be compared as soon as it returns.
        answerNextMessageBox("Delete", &text, &title);
        QTest::mouseClick(deleteButton(rowAt(1)), Qt::LeftButton);
        QCOMPARE(title, QString("Deleting a profile"));
        QCOMPARE(text, QString("Are you sure you want to delete your profile: 'B'?"));
        QCOMPARE(deletions.count(), 1);
        QCOMPARE(deletions.at(0).at(0).toInt(), 1);

        answerNextMessageBox("Cancel");
        QTest::mouseClick(deleteButton(rowAt(0)), Qt::LeftButton);
        answerNextMessageBox(QString()); // closed without an answer
        QTest::mouseClick(deleteButton(rowAt(0)), Qt::LeftButton);
        // Still the single deletion confirmed above; neither refusal added one.
        QCOMPARE(deletions.count(), 1);
    }

    // Return in the delete question never deletes; Escape is Cancel too.
    void deleteQuestionDefaultsToCancel()
    {
        model->append(fixtures::passwordProfile("A"));
        QSignalSpy deletions(page.get(), &ProfilesControl::deleteProfile);
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            QString defaultText;
            // Capturing defaultText by reference works because the click below returns only after
            // the box has closed, within the same loop pass.
            QTimer::singleShot(0, [key, &defaultText] {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                QVERIFY(box);
                if (box->defaultButton())
                    defaultText = box->defaultButton()->text();
                QTest::keyClick(box, key);
                // If the key left the box open, it is closed here so that the blocked click can
                // return and the checks can report.
                if (box->isVisible())
                    box->reject();
            });
            QTest::mouseClick(deleteButton(rowAt(0)), Qt::LeftButton);
            QCOMPARE(defaultText, QString("Cancel"));
            QCOMPARE(deletions.count(), 0);
        }
    }

    // The settings page: Return asks for a new profile, Escape goes back.
    void pageKeys()
    {
        QSignalSpy creates(page.get(), &ProfilesControl::createNewProfile);
        QSignalSpy backs(page.get(), &ProfilesControl::showProfileAuthorization);
        QTest::keyClick(page.get(), Qt::Key_Return);
        QCOMPARE(creates.count(), 1);
        QTest::keyClick(page.get(), Qt::Key_Escape);
        QCOMPARE(backs.count(), 1);
    }

    void deletingARowFromItsOwnButtonIsSafe()
    {
        model->append(fixtures::passwordProfile("A"));
        model->append(fixtures::passwordProfile("B"));
        // The profile is deleted while the row's own button is still handling its click, so the
        // page must not destroy that row on the spot.
        connect(page.get(), &ProfilesControl::deleteProfile, this, [this](int index) {
            delete model->takeAt(index);
        });
        answerNextMessageBox("Delete");
        QTest::mouseClick(deleteButton(rowAt(0)), Qt::LeftButton);
        QCOMPARE(rowNames(), QStringList{"B"});
        // Deferred deletions wait for their event, so it is delivered by hand before counting. The
        // layout has already lost the row, but the widget may remain a child of the page until
        // now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(page->findChildren<ProfileControl *>().size(), 1);
    }

    void operationsDependOnTheProfileSource()
    {
        // The profile is marked as configured before it is appended, so its row is built with that
        // state. Such a profile can be edited but not deleted.
        auto *configured = fixtures::passwordProfile("configured");
        fixtures::makeJsonConfigured(configured, false);
        model->append(configured);
        model->append(fixtures::passwordProfile("own"));

        QVERIFY(editButton(rowAt(0))->isEnabled());
        QVERIFY(!deleteButton(rowAt(0))->isEnabled());
        QVERIFY(editButton(rowAt(1))->isEnabled());
        QVERIFY(deleteButton(rowAt(1))->isEnabled());
    }

    // In these cases the buttons show when creation is allowed and the profile is not read-only;
    // being configured alone does not hide them.
    void administratorOptionsHideControls_data()
    {
        QTest::addColumn<bool>("denyCreate");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("buttonsVisible");
        QTest::newRow("own profile") << false << false << false << true;
        QTest::newRow("configured profile") << false << true << false << true;
        QTest::newRow("read-only profile") << false << true << true << false;
        QTest::newRow("creation denied") << true << false << false << false;
        QTest::newRow("creation denied, configured") << true << true << false << false;
    }

    void administratorOptionsHideControls()
    {
        QFETCH(bool, denyCreate);
        QFETCH(bool, configured);
        QFETCH(bool, readOnly);
        QFETCH(bool, buttonsVisible);

        model->append(fixtures::passwordProfile("before options"));
        // Applied between the two appends, so row 0 predates the options and row 1 is made under
        // them.
        page->applyGuiOptions(fixtures::guiOptions(false, denyCreate));
        auto *profile = fixtures::passwordProfile("after options");
        if (configured)
            fixtures::makeJsonConfigured(profile, readOnly);
        model->append(profile);

        // isHidden() is used because the page is not shown yet, and isVisible() would be false for
        // every child until then.
        QCOMPARE(page->findChild<QPushButton *>("newProfileBtn")->isHidden(), denyCreate);
        QCOMPARE(!editButton(rowAt(1))->isHidden(), buttonsVisible);
        QCOMPARE(!deleteButton(rowAt(1))->isHidden(), buttonsVisible);
        // Rows made before the options keep their buttons.
        QVERIFY(!editButton(rowAt(0))->isHidden());
        QVERIFY(!deleteButton(rowAt(0))->isHidden());

        // A row without buttons keeps its name where the other rows have theirs.
        page->resize(360, 380);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        // Maps the label into page coordinates, so that labels in different rows can be compared.
        const auto nameArea = [this](int position) {
            const QLabel *name = rowAt(position)->findChild<QLabel *>("infoLbl");
            return QRect(name->mapTo(page.get(), QPoint(0, 0)), name->size());
        };
        QCOMPARE(nameArea(1).left(), nameArea(0).left());
        QCOMPARE(nameArea(1).width(), nameArea(0).width());
        QCOMPARE(rowAt(1)->width(), rowAt(0)->width());
    }

    void pageButtonsEmitTheirSignals()
    {
        QSignalSpy back(page.get(), &ProfilesControl::showProfileAuthorization);
        QSignalSpy create(page.get(), &ProfilesControl::createNewProfile);
        QTest::mouseClick(page->findChild<QPushButton *>("backBtn"), Qt::LeftButton);
        QTest::mouseClick(page->findChild<QPushButton *>("newProfileBtn"), Qt::LeftButton);
        QCOMPARE(back.count(), 1);
        QCOMPARE(create.count(), 1);
    }

    void aRowOutsideThePageReportsNoPosition()
    {
        // This row is wired to the page's slots but is not in its layout, so no position can be
        // found for it. An edit request is passed on with -1, while a delete request is dropped
        // before any signal.
        ProfileControl stray("stray");
        connect(&stray, &ProfileControl::launchEditor, page.get(), &ProfilesControl::onLaunchEditor);
        connect(&stray, &ProfileControl::deleteProfile, page.get(), &ProfilesControl::onDeleteProfile);
        QSignalSpy edits(page.get(), &ProfilesControl::launchEditor);
        QSignalSpy deletions(page.get(), &ProfilesControl::deleteProfile);
        emit stray.launchEditor();
        emit stray.deleteProfile();
        QCOMPARE(edits.count(), 1);
        QCOMPARE(edits.at(0).at(0).toInt(), -1);
        QCOMPARE(deletions.count(), 0);
    }
};

QTEST_MAIN(TestProfilesControl)
#include "test_profiles_control.moc"

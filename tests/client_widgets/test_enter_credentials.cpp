/*
 * Drives the EnterCredentials dialog as a user would: it is filled from a profile, checked for
 * initial focus, then closed by keys or buttons. The modal tests queue their input first and then
 * call exec(), whose event loop delivers it; result, login and password are read after the dialog
 * has closed. The dialog gets a raw profile pointer, so the profile is declared first and outlives
 * it.
 */
#include "TimeScale.h"
#include "EnterCredentials.h"
#include "ProfileFixtures.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

class TestEnterCredentials : public QObject {
    Q_OBJECT

private slots:
    void startsFromTheProfile()
    {
        std::unique_ptr<ProfileInfo> profile(fixtures::passwordProfile("Office", "alice", QString()));
        EnterCredentials dialog(profile.get());
        QCOMPARE(dialog.windowTitle(), QString("Enter credentials"));
        QCOMPARE(dialog.login(), QString("alice"));
        QVERIFY(dialog.password().isEmpty());
        QCOMPARE(dialog.findChild<QLineEdit *>("passwordEdit")->echoMode(), QLineEdit::Password);

        // A null profile is accepted and leaves the login empty.
        EnterCredentials blank(nullptr);
        QVERIFY(blank.login().isEmpty());
    }

    // The first empty field has the keyboard: the password when the login is known.
    void focusesTheFirstEmptyField_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("focused");
        QTest::newRow("login known") << "alice" << "" << "passwordEdit";
        QTest::newRow("nothing known") << "" << "" << "loginEdit";
        // The login comes first in the order, so a known password does not draw the focus away
        // from an empty login.
        QTest::newRow("password only") << "" << "pw" << "loginEdit";
    }

    void focusesTheFirstEmptyField()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, focused);
        std::unique_ptr<ProfileInfo> profile(fixtures::passwordProfile("Office", login, password));
        EnterCredentials dialog(profile.get());
        dialog.show();
        // A focus widget exists only in an active window, so being exposed would not be enough
        // here.
        QVERIFY(QTest::qWaitForWindowActive(&dialog, lab::scaledMs(5000)));
        QVERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->objectName(), focused);
    }

    // The last two columns are what the getters return after closing, also for rejected dialogs:
    // in the escape row "x" is typed behind "alice" and login() gives "alicex". The spaces in " pw
    // " must survive, so the password is not trimmed.
    void answersEndTheDialog_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("finish");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");

        QTest::newRow("return in login") << "loginEdit" << "" << "return" << int(QDialog::Accepted) << "alice" << "";
        QTest::newRow("return in password")
            << "passwordEdit" << " pw " << "return" << int(QDialog::Accepted) << "alice" << " pw ";
        QTest::newRow("ok") << "passwordEdit" << "pw" << "okBtn" << int(QDialog::Accepted) << "alice" << "pw";
        QTest::newRow("cancel") << "passwordEdit" << "pw" << "cancelBtn" << int(QDialog::Rejected) << "alice" << "pw";
        QTest::newRow("escape") << "loginEdit" << "x" << "escape" << int(QDialog::Rejected) << "alicex" << "";
    }

    void answersEndTheDialog()
    {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, finish);
        QFETCH(int, result);
        QFETCH(QString, login);
        QFETCH(QString, password);

        std::unique_ptr<ProfileInfo> profile(fixtures::passwordProfile("Office", "alice", QString()));
        EnterCredentials dialog(profile.get());
        // exec() blocks until the dialog closes, so the input is queued beforehand and runs once
        // the dialog's loop is turning. Capturing by reference works because exec() returns before
        // these locals go away.
        QTimer::singleShot(0, &dialog, [&] {
            auto *edit = dialog.findChild<QLineEdit *>(field);
            edit->setFocus();
            // Puts the cursor behind the present text with nothing selected, so the typed
            // characters are appended and do not replace the login.
            edit->end(false);
            QTest::keyClicks(edit, typed);
            // Anything other than "return" or "escape" is taken as the object name of the button
            // to click.
            if (finish == "return")
                QTest::keyClick(edit, Qt::Key_Return);
            else if (finish == "escape")
                QTest::keyClick(edit, Qt::Key_Escape);
            else
                QTest::mouseClick(dialog.findChild<QPushButton *>(finish), Qt::LeftButton);
        });
        QCOMPARE(dialog.exec(), result);
        QCOMPARE(dialog.login(), login);
        QCOMPARE(dialog.password(), password);
    }
};

QTEST_MAIN(TestEnterCredentials)
#include "test_enter_credentials.moc"

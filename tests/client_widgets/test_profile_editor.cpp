/*
 * Edits profiles through ProfileEditor's own widgets and checks what a save writes back. open()
 * takes a profile, builds the editor on it, applies client options if given and starts editing;
 * the tests then type and click, and saved() presses Save and returns the profile carried by the
 * completed signal. The editor works on the profile object itself, so results can be read from it
 * directly, and after a cancel it must be unchanged. The editor is given a raw pointer and
 * therefore has to be destroyed before the profile.
 */
#include "ProfileEditor.h"
#include "ProfileFixtures.h"
#include "SavedPassword.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

class TestProfileEditor : public QObject {
    Q_OBJECT

private:
    // Owns the profile under edit. It stands before the editor so that it is destroyed after it,
    // in the same order as cleanup() uses.
    std::unique_ptr<ProfileInfoBase> profile;
    std::unique_ptr<ProfileEditor> editor;

    // Finds widgets by object name and gives null for an unknown one, so renaming a widget in the
    // editor breaks these tests.
    QLineEdit *edit(const char *name) const { return editor->findChild<QLineEdit *>(name); }
    QCheckBox *box(const char *name) const { return editor->findChild<QCheckBox *>(name); }
    QPushButton *button(const char *name) const { return editor->findChild<QPushButton *>(name); }
    QCheckBox *keepPassword() const { return box("keepPasswordCbx"); }
    QCheckBox *autoConnect() const { return box("autoConnectCbx"); }

    // Takes ownership of the profile; the options are used during the call only, so they may be a
    // local of the test. They go in before startEditing(), which fills the fields. Call it once
    // per test: a second call would free the old profile while the old editor still exists.
    void open(ProfileInfoBase *edited, const CustomConfig::GuiClientConfig *options = nullptr)
    {
        profile.reset(edited);
        editor = std::make_unique<ProfileEditor>(profile.get());
        if (options)
            editor->applyGuiOptions(*options);
        editor->startEditing();
    }

    // Uses key events instead of setText(), so the field reacts as it does to a user, and passes
    // through an empty text on the way. A read-only field would stay as it is.
    static void retype(QLineEdit *field, const QString &text)
    {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

    // Returns null when Save did not report exactly once, for example because the button is
    // disabled, or when the profile is of another type. The result still belongs to the fixture,
    // so callers must not delete it.
    ProfileInfo *saved()
    {
        QSignalSpy completed(editor.get(), &ProfileEditor::completed);
        QTest::mouseClick(button("saveBtn"), Qt::LeftButton);
        if (completed.count() != 1)
            return nullptr;
        return dynamic_cast<ProfileInfo *>(completed.at(0).at(0).value<ProfileInfoBase *>());
    }

private slots:
    void cleanup()
    {
        editor.reset();
        profile.reset();
    }

    void showsThePasswordProfile()
    {
        // The last two arguments are the keep-password and the auto-connect setting.
        open(fixtures::passwordProfile("Office", "alice", "secret", true, true));
        QCOMPARE(edit("nameEdit")->text(), QString("Office"));
        QCOMPARE(edit("loginEdit")->text(), QString("alice"));
        QCOMPARE(edit("hostEdit")->text(), QString("utm.test"));
        QCOMPARE(edit("passwordEdit")->text(), QString("secret"));
        QCOMPARE(edit("passwordEdit")->echoMode(), QLineEdit::Password);
        // The editor is not shown in these tests, so isVisible() would be false for every field;
        // isHidden() reports whether the field itself was hidden.
        QVERIFY(edit("domainEdit")->isHidden());
        QVERIFY(keepPassword()->isChecked());
        QVERIFY(autoConnect()->isChecked());
        QVERIFY(autoConnect()->isEnabled());
        QVERIFY(button("saveBtn")->isEnabled());
    }

    void aPasswordThatIsNotKeptLeavesAutoConnectOff()
    {
        // The profile asks for auto-connect but keeps no password. The rule must hold as soon as
        // the profile is loaded, not just after a click on the box.
        open(fixtures::passwordProfile("Office", "alice", QString(), false, true));
        QVERIFY(!keepPassword()->isChecked());
        QVERIFY(!autoConnect()->isEnabled());
    }

    void theNameIsRequired()
    {
        // A name of one letter, so that a single Backspace empties it.
        open(fixtures::passwordProfile("O"));
        edit("nameEdit")->setFocus();
        // The cursor must stand behind the letter; at the start of the field Backspace would
        // delete nothing.
        edit("nameEdit")->end(false);
        QTest::keyClick(edit("nameEdit"), Qt::Key_Backspace);
        QVERIFY(!button("saveBtn")->isEnabled());
        QVERIFY(edit("nameEdit")->styleSheet().contains("red"));
        QSignalSpy completed(editor.get(), &ProfileEditor::completed);
        QTest::mouseClick(button("saveBtn"), Qt::LeftButton);
        QCOMPARE(completed.count(), 0);

        QTest::keyClick(edit("nameEdit"), Qt::Key_X);
        QVERIFY(button("saveBtn")->isEnabled());
        // The normal border takes its colour from the palette, so it follows the colour scheme;
        // only the error border is a fixed red.
        QCOMPARE(edit("nameEdit")->styleSheet(), QString("QLineEdit { border: 1px solid palette(text); }"));
    }

    void aProfileWithoutNameStartsUnsavable()
    {
        auto *unnamed = new ProfileInfo(QStringLiteral("default.utm"));
        // The name is cleared by hand so that the profile is sure to start without one.
        unnamed->setName(QString());
        open(unnamed);
        // No key has been pressed yet, so the name check has to run when editing starts and not
        // just on changes.
        QVERIFY(!button("saveBtn")->isEnabled());
        QCOMPARE(edit("nameEdit")->styleSheet(), QString("QLineEdit { border: 1px solid red; }"));
        QCOMPARE(edit("hostEdit")->text(), QString("default.utm"));
    }

    void savePasswordGatesAutoConnect()
    {
        open(fixtures::passwordProfile("Office", "alice", "secret", true, true));
        QTest::mouseClick(keepPassword(), Qt::LeftButton);
        QVERIFY(!keepPassword()->isChecked());
        QVERIFY(!autoConnect()->isEnabled());
        QVERIFY(!autoConnect()->isChecked());

        QTest::mouseClick(keepPassword(), Qt::LeftButton);
        QVERIFY(autoConnect()->isEnabled());
        // Ticking the password box again makes auto-connect available but does not bring back its
        // old tick: the user has to choose it anew.
        QVERIFY(!autoConnect()->isChecked());
    }

    // Without the key from the credential store a saved password would be dropped unseen.
    void savePasswordWithoutTheCredentialStoreSaysSo()
    {
        // This holds only as long as no earlier test has set a key. The key set further down stays
        // in place afterwards, because cleanup() does not remove it.
        QVERIFY(!hasGlobalPassword());
        open(fixtures::passwordProfile("Office", "alice", "secret", false, false));
        QLabel *note = editor->findChild<QLabel *>("keepPasswordNote");
        QVERIFY(note);
        QVERIFY(note->isHidden());
        QTest::mouseClick(keepPassword(), Qt::LeftButton);
        QVERIFY(!note->isHidden());
        QCOMPARE(note->text(), QStringLiteral("The credential store cannot be reached: the password will not be kept."));
        QTest::mouseClick(keepPassword(), Qt::LeftButton);
        QVERIFY(note->isHidden());

        // Once the key is there, the password is kept and nothing is said.
        QVERIFY(setGlobalPassword(QString::fromLatin1(QByteArray(32, 'k').toBase64())));
        // The same click brought up the note before, so the key alone makes the difference.
        QTest::mouseClick(keepPassword(), Qt::LeftButton);
        QVERIFY(note->isHidden());
    }

    // Return saves while the name is valid; Escape cancels.
    void keyboard_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("completed");
        QTest::addColumn<int>("canceled");
        QTest::newRow("return in the name") << "Office" << "nameEdit" << int(Qt::Key_Return) << 1 << 0;
        // Enter on the number pad has a key code of its own and must save like Return.
        QTest::newRow("enter in the password") << "Office" << "passwordEdit" << int(Qt::Key_Enter) << 1 << 0;
        // A check box does not use Return, so the key has to reach the editor from there too.
        QTest::newRow("return on save password") << "Office" << "keepPasswordCbx" << int(Qt::Key_Return) << 1 << 0;
        // Without a name Return does nothing at all: it neither saves nor cancels.
        QTest::newRow("return without a name") << "" << "nameEdit" << int(Qt::Key_Return) << 0 << 0;
        QTest::newRow("escape") << "Office" << "loginEdit" << int(Qt::Key_Escape) << 0 << 1;
    }

    void keyboard()
    {
        QFETCH(QString, name);
        QFETCH(QString, field);
        QFETCH(int, key);
        QFETCH(int, completed);
        QFETCH(int, canceled);
        open(fixtures::passwordProfile(name, "alice", "secret", true, false));
        QSignalSpy completions(editor.get(), &ProfileEditor::completed);
        QSignalSpy cancels(editor.get(), &ProfileEditor::canceled);
        // The field may be a line edit or a check box, so it is looked up as a plain QWidget. The
        // key was stored as an int in the data table and is cast back here.
        QTest::keyClick(editor->findChild<QWidget *>(field), Qt::Key(key));
        QCOMPARE(completions.count(), completed);
        QCOMPARE(cancels.count(), canceled);
    }

    void savingWritesTheFieldsBack()
    {
        open(fixtures::passwordProfile("Office", "alice", "old", false, false));
        QSignalSpy nameChanges(profile.get(), &ProfileInfoBase::nameChanged);
        // The spaces round the name are deliberate: the check below expects " Lab ", so the name
        // is stored untrimmed.
        retype(edit("nameEdit"), " Lab ");
        retype(edit("loginEdit"), "carol");
        retype(edit("hostEdit"), "lab.utm");
        retype(edit("passwordEdit"), "new secret");
        // The order matters: auto-connect is disabled until the password is kept, and a click on a
        // disabled box would be lost.
        QTest::mouseClick(keepPassword(), Qt::LeftButton);
        QTest::mouseClick(autoConnect(), Qt::LeftButton);

        ProfileInfo *result = saved();
        QVERIFY(result);
        // The signal carries the very object that was opened, changed in place, not a copy.
        QCOMPARE(result, profile.get());
        QCOMPARE(result->name(), QString(" Lab "));
        // The name has to be announced when it changes. The number of signals is left open, so
        // announcing it more than once is fine.
        QVERIFY(nameChanges.count() > 0);
        QCOMPARE(result->login, QString("carol"));
        QCOMPARE(result->host, QString("lab.utm"));
        QCOMPARE(result->password, QString("new secret"));
        QVERIFY(result->keepPassword);
        QVERIFY(result->autoConnect);
    }

    void aPasswordThatIsNotSavedIsDropped()
    {
        open(fixtures::passwordProfile("Office", "alice", "secret", true, true));
        // Clearing this box also clears auto-connect, which is why both flags are false after the
        // save although the profile began with both set.
        QTest::mouseClick(keepPassword(), Qt::LeftButton);
        retype(edit("loginEdit"), "dave");
        ProfileInfo *result = saved();
        QVERIFY(result);
        QCOMPARE(result->login, QString("dave"));
        QVERIFY(result->password.isEmpty());
        QVERIFY(!result->keepPassword);
        QVERIFY(!result->autoConnect);
    }

    void deniedSavedPasswordsHideAndDropThem()
    {
        const auto options = fixtures::guiOptions(true, false);
        open(fixtures::passwordProfile("Office", "alice", "secret", true, true), &options);
        QVERIFY(edit("passwordEdit")->isHidden());
        QVERIFY(keepPassword()->isHidden());
        QVERIFY(autoConnect()->isHidden());
        // The field is emptied as well as hidden, so the old password cannot be written back by a
        // save.
        QVERIFY(edit("passwordEdit")->text().isEmpty());

        ProfileInfo *result = saved();
        QVERIFY(result);
        QVERIFY(!result->keepPassword);
        QVERIFY(result->password.isEmpty());
        QVERIFY(result->autoConnect); // kept as it was
    }

    void ssoProfileEditsNameServerAndAutoConnectOnly()
    {
        open(fixtures::ssoProfile("Domain"));
        QVERIFY(!edit("loginEdit")->isEnabled());
        QCOMPARE(edit("domainEdit")->text(), QString("CORP.TEST"));
        QVERIFY(!edit("domainEdit")->isEnabled());
        QVERIFY(edit("passwordEdit")->isHidden());
        QVERIFY(keepPassword()->isHidden());
        // Auto-connect is on and usable although no password is kept here: the tie between the two
        // boxes applies to password profiles.
        QVERIFY(autoConnect()->isChecked());

        retype(edit("nameEdit"), "Corp");
        retype(edit("hostEdit"), "corp.utm");
        QTest::mouseClick(autoConnect(), Qt::LeftButton);
        // A spy of its own is used because saved() returns the profile as a ProfileInfo, while
        // this one is read as an SSOProfileInfo.
        QSignalSpy completed(editor.get(), &ProfileEditor::completed);
        QTest::mouseClick(button("saveBtn"), Qt::LeftButton);
        QCOMPARE(completed.count(), 1);

        auto *sso = dynamic_cast<SSOProfileInfo *>(profile.get());
        QCOMPARE(sso->name(), QString("Corp"));
        QCOMPARE(sso->host, QString("corp.utm"));
        QVERIFY(!sso->autoConnect);
        // Login and domain were shown but disabled, so the save must leave them as they were.
        QCOMPARE(sso->login, QString("bob"));
        QCOMPARE(sso->dcDomain, QString("CORP.TEST"));
    }

    void configuredProfileKeepsItsIdentity()
    {
        auto *configured = fixtures::passwordProfile("Office", "alice", QString(), false, false);
        fixtures::makeJsonConfigured(configured, false);
        open(configured);
        // Name, server and domain are fixed for such a profile, while login and password stay open
        // to the user.
        QVERIFY(edit("nameEdit")->isReadOnly());
        QVERIFY(edit("hostEdit")->isReadOnly());
        QVERIFY(edit("domainEdit")->isReadOnly());
        QVERIFY(!edit("loginEdit")->isReadOnly());
        QVERIFY(!edit("passwordEdit")->isReadOnly());

        // Key presses on a read-only field are dropped; if one got through, the name or host
        // checked below would contain an "X".
        QTest::keyClicks(edit("nameEdit"), "X");
        QTest::keyClicks(edit("hostEdit"), "X");
        retype(edit("loginEdit"), "erin");
        QTest::keyClicks(edit("passwordEdit"), "pw");
        // Needed for the last check: a password that is not kept is dropped on save.
        QTest::mouseClick(keepPassword(), Qt::LeftButton);
        ProfileInfo *result = saved();
        QVERIFY(result);
        QCOMPARE(result->name(), QString("Office"));
        QCOMPARE(result->host, QString("utm.test"));
        QCOMPARE(result->login, QString("erin"));
        QCOMPARE(result->password, QString("pw"));
    }

    void cancelReportsAndLeavesTheProfileAlone()
    {
        open(fixtures::passwordProfile("Office", "alice", "secret", true, false));
        // Typed text stays in the widget until Save, so Cancel has nothing to undo in the profile.
        retype(edit("loginEdit"), "mallory");
        QSignalSpy canceled(editor.get(), &ProfileEditor::canceled);
        QSignalSpy completed(editor.get(), &ProfileEditor::completed);
        QTest::mouseClick(button("cancelBtn"), Qt::LeftButton);
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(completed.count(), 0);
        QCOMPARE(profile->login, QString("alice"));
    }
};

// The test class is defined in this source file, so its generated meta-object code has to be
// included after it.
QTEST_MAIN(TestProfileEditor)
#include "test_profile_editor.moc"

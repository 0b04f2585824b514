/*
 * Copies a profile's fields into a form and, on save, writes them back into the same object before
 * reporting it. The profile's dynamic type picks one of two paths, and each connects the save
 * button to its own slot. applyGuiOptions has to come before startEditing: the password path reads
 * the options, and a later call could show again the password controls that the SSO path hides.
 */
#include "ProfileEditor.h"
#include "PageKeys.h"
#include "ui_ProfileEditor.h"

#include "SavedPassword.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(kavroProfileEditor, "kavroProfileEditor", QtDebugMsg)

ProfileEditor::ProfileEditor(ProfileInfoBase *profile, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::ProfileEditor>())
    , profile(profile)
{
    ui->setupUi(this);
    // What identifies an administrator's entry stays as configured; the credentials are the user's.
    const bool fromJsonConfig = profile && profile->source == CustomConfig::ProfileSource::Json;
    ui->nameEdit->setReadOnly(fromJsonConfig);
    ui->hostEdit->setReadOnly(fromJsonConfig);
    ui->domainEdit->setReadOnly(fromJsonConfig);

    connect(ui->cancelBtn, &QPushButton::clicked, this, &ProfileEditor::canceled);
    // Return saves (while the name is valid), Escape cancels.
    new PageKeys(this, ui->saveBtn, ui->cancelBtn, ui->nameEdit);
    connect(ui->nameEdit, &QLineEdit::textChanged, this, &ProfileEditor::onNameEditTextChanged);
}

ProfileEditor::~ProfileEditor() = default;

bool ProfileEditor::savedPasswordsDenied() const
{
    return guiOptions && guiOptions->denySaveProfilePassword;
}

void ProfileEditor::onNameEditTextChanged(const QString &text)
{
    const bool valid = !text.isEmpty();
    ui->saveBtn->setEnabled(valid);
    // The valid border takes the palette's text colour, so a dark scheme shows it too.
    ui->nameEdit->setStyleSheet(valid ? QStringLiteral("QLineEdit { border: 1px solid palette(text); }")
                                      : QStringLiteral("QLineEdit { border: 1px solid red; }"));
}

// Keeps a copy, since savedPasswordsDenied reads the options again when editing starts and when
// saving. Until this is called, saving passwords counts as allowed.
void ProfileEditor::applyGuiOptions(const CustomConfig::GuiClientConfig &options)
{
    guiOptions = std::make_unique<CustomConfig::GuiClientConfig>(options);
    const bool passwordControlsVisible = !options.denySaveProfilePassword;
    ui->passwordEdit->setVisible(passwordControlsVisible);
    ui->keepPasswordCbx->setVisible(passwordControlsVisible);
    ui->autoConnectCbx->setVisible(passwordControlsVisible);
}

void ProfileEditor::startEditing()
{
    if (!profile)
        return;
    ui->nameEdit->setText(profile->name());
    ui->loginEdit->setText(profile->login);
    ui->hostEdit->setText(profile->host);
    ui->autoConnectCbx->setChecked(profile->autoConnect);
    // setText emits textChanged only on a real change, so an empty name in a fresh form would
    // leave the save button and border unchecked; this call covers that.
    onNameEditTextChanged(profile->name());

    if (auto *passwordProfile = dynamic_cast<ProfileInfo *>(profile))
        syncPasswordProfile(passwordProfile);
    else if (auto *ssoProfile = dynamic_cast<SSOProfileInfo *>(profile))
        syncSSOProfile(ssoProfile);
    else
        qCDebug(kavroProfileEditor) << "runtime bug: failed convert ProfileInfoBase";
}

void ProfileEditor::syncPasswordProfile(ProfileInfo *passwordProfile)
{
    // The unique connection keeps a second startEditing from making one click save twice.
    connect(ui->saveBtn, &QPushButton::clicked, this, &ProfileEditor::onSavePasswordProfile, Qt::UniqueConnection);
    ui->domainEdit->hide();
    if (savedPasswordsDenied())
        return;

    connect(ui->keepPasswordCbx, &QCheckBox::stateChanged, this, &ProfileEditor::onKeepPasswordChanged,
            Qt::UniqueConnection);
    ui->passwordEdit->setText(passwordProfile->password);
    if (passwordProfile->keepPassword) {
        // Checking the box runs onKeepPasswordChanged, which clears the auto-connect box, so the
        // profile's value is set again after it. With both options true in a fresh form, that box
        // goes from checked to cleared and back to checked.
        ui->keepPasswordCbx->setChecked(true);
        ui->autoConnectCbx->setChecked(passwordProfile->autoConnect);
    } else {
        ui->autoConnectCbx->setEnabled(false);
    }
    // Needed for a box that stays unchecked, as no stateChanged then sets the note.
    updateKeepPasswordNote();
}

void ProfileEditor::onKeepPasswordChanged(int state)
{
    // Each change of "Save password" makes the user choose "Connect automatically" anew.
    ui->autoConnectCbx->setEnabled(state != Qt::Unchecked);
    ui->autoConnectCbx->setChecked(false);
    updateKeepPasswordNote();
}

void ProfileEditor::updateKeepPasswordNote()
{
    // Without the key from the credential store a saved password could not be read back, so it
    // is not saved; the user hears of it instead of finding the password gone.
    ui->keepPasswordNote->setVisible(ui->keepPasswordCbx->isChecked() && !hasGlobalPassword());
}

void ProfileEditor::syncSSOProfile(SSOProfileInfo *ssoProfile)
{
    connect(ui->saveBtn, &QPushButton::clicked, this, &ProfileEditor::onSaveSSOProfile, Qt::UniqueConnection);
    // Login and domain are shown but locked, and onSaveSSOProfile writes neither back.
    ui->loginEdit->setEnabled(false);
    ui->domainEdit->setText(ssoProfile->dcDomain);
    ui->domainEdit->setEnabled(false);
    ui->passwordEdit->hide();
    ui->keepPasswordCbx->hide();
}

void ProfileEditor::onSavePasswordProfile()
{
    // The cast is null for no profile or another type, and the edit then ends as cancelled.
    auto *passwordProfile = dynamic_cast<ProfileInfo *>(profile);
    if (!passwordProfile) {
        qCDebug(kavroProfileEditor) << "runtime bug: failed convert to ProfileInfo";
        emit canceled();
        return;
    }
    passwordProfile->setName(ui->nameEdit->text());
    passwordProfile->login = ui->loginEdit->text();
    passwordProfile->host = ui->hostEdit->text();
    passwordProfile->autoConnect = ui->autoConnectCbx->isChecked();
    // Decided before the password, which depends on it: with the box unchecked or saving denied,
    // the profile's password is replaced by an empty one, even if the field holds text.
    passwordProfile->keepPassword = ui->keepPasswordCbx->isChecked() && !savedPasswordsDenied();
    passwordProfile->password = passwordProfile->keepPassword ? ui->passwordEdit->text() : QString();
    emit completed(passwordProfile);
}

void ProfileEditor::onSaveSSOProfile()
{
    profile->setName(ui->nameEdit->text());
    profile->host = ui->hostEdit->text();
    profile->autoConnect = ui->autoConnectCbx->isChecked();
    emit completed(profile);
}

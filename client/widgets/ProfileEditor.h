#pragma once

#include "GuiClientConfig.h"
#include "ProfileInfo.h"
#include "ProfileInfoBase.h"
#include "SSOProfileInfo.h"

#include <QWidget>
#include <memory>

namespace Ui {
class ProfileEditor;
}

// The "Profile editing" page for one profile. Saving writes the fields back into the profile
// and reports `completed`; the profile stays the caller's.
class ProfileEditor : public QWidget {
    Q_OBJECT

public:
    explicit ProfileEditor(ProfileInfoBase *profile, QWidget *parent = nullptr);
    ~ProfileEditor() override;

    void startEditing();
    void applyGuiOptions(const CustomConfig::GuiClientConfig &options);
    void syncPasswordProfile(ProfileInfo *profile);
    void syncSSOProfile(SSOProfileInfo *profile);

signals:
    void completed(ProfileInfoBase *profile);
    void canceled();

public slots:
    void onSavePasswordProfile();
    void onKeepPasswordChanged(int state);
    void onSaveSSOProfile();
    void onNameEditTextChanged(const QString &text);

private:
    bool savedPasswordsDenied() const;
    void updateKeepPasswordNote();

    std::unique_ptr<Ui::ProfileEditor> ui;
    ProfileInfoBase *profile;
    std::unique_ptr<CustomConfig::GuiClientConfig> guiOptions;
};

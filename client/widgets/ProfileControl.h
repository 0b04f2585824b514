#pragma once

#include "GuiClientConfig.h"
#include "ProfileConfig.h"

#include <QFlags>
#include <QWidget>
#include <memory>

namespace Ui {
class ProfileControl;
}

// One row of the settings page: the profile's name with its edit and delete buttons.
class ProfileControl : public QWidget {
    Q_OBJECT

public:
    enum AllowedOperations {
        AllowEdit = 1,
        AllowDelete = 2,
    };
    Q_DECLARE_FLAGS(Operations, AllowedOperations)

    explicit ProfileControl(const QString &name, QWidget *parent = nullptr);
    ~ProfileControl() override;

    void setProfileInfo(const QString &name);
    // The whole name, also when the row shows it shortened.
    QString profileName() const { return name; }
    void setAllowedOperations(QFlags<ProfileControl::AllowedOperations> operations);
    // `config` is null for a profile the user made.
    void applyGuiOptions(const CustomConfig::GuiClientConfig &options, const CustomConfig::ProfileConfig *config);

signals:
    void launchEditor();
    // Only after the user confirmed the deletion.
    void deleteProfile();

public slots:
    void onDeleteProfile();

protected:
    void changeEvent(QEvent *event) override;

private:
    // A name wider than its place ends in an ellipsis and shows whole as a tooltip.
    void showName();

    std::unique_ptr<Ui::ProfileControl> ui;
    QString name;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ProfileControl::Operations)

#pragma once

#include "GuiClientConfig.h"
#include "ProfilesListModel.h"

#include <QModelIndex>
#include <QSharedPointer>
#include <QWidget>
#include <memory>

namespace Ui {
class ProfilesControl;
}

// The "Settings" page: one row per profile of the shown model, kept in step with the model's
// reports, plus the back and "Create a profile" buttons. A row's position in the layout is
// the profile's row in the model.
class ProfilesControl : public QWidget {
    Q_OBJECT

public:
    explicit ProfilesControl(QSharedPointer<ProfilesListModel> model, QWidget *parent = nullptr);
    ~ProfilesControl() override;

    // Applies to "Create a profile" and to rows inserted from now on.
    void applyGuiOptions(const CustomConfig::GuiClientConfig &options);
    void insertProfileWidget(int index);
    void removeProfileWidget(int index);
    void updateProfileWidget(int index);

signals:
    void showProfileAuthorization();
    void createNewProfile();
    // -1 when the requesting row is not on the page.
    void launchEditor(int profileIndex);
    void deleteProfile(int profileIndex);

public slots:
    void onLaunchEditor();
    void onDeleteProfile();
    void insertProfileWidgets(const QModelIndex &index, int first, int last);
    void removeProfileWidgets(const QModelIndex &index, int first, int last);
    void updateProfileWidgets(const QModelIndex &top_left_index, const QModelIndex &bottom_right_index);

private:
    int positionOfSender() const;
    void keepRoomForRows();

    std::unique_ptr<Ui::ProfilesControl> ui;
    QSharedPointer<ProfilesListModel> profilesModel;
    std::unique_ptr<CustomConfig::GuiClientConfig> guiOptions;
};

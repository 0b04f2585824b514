/*
 * Mirrors a list model as a column of row widgets, where a widget's position in the layout stands
 * for its model row. Only the model's signals add, remove or rename rows, so the page must exist
 * before the profiles are put in the model. A click in a row is turned back into its position and
 * sent out as a signal. The options are read as each row is made, so they too have to be set
 * before the profiles arrive.
 */
#include "ProfilesControl.h"
#include "IconButton.h"
#include "PageKeys.h"
#include "ui_ProfilesControl.h"

#include "ProfileControl.h"
#include "ProfileInfoBase.h"

#include <QLayoutItem>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>

Q_LOGGING_CATEGORY(kavroProfilesControl, "kavroProfilesControl", QtDebugMsg)

ProfilesControl::ProfilesControl(QSharedPointer<ProfilesListModel> model, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::ProfilesControl>())
    , profilesModel(std::move(model))
{
    ui->setupUi(this);
    // Rows stack from the top instead of spreading over the page.
    ui->profilesLayout->setAlignment(Qt::AlignTop);
    keepRoomForRows();
    connect(ui->newProfileBtn, &QPushButton::clicked, this, &ProfilesControl::createNewProfile);
    connect(ui->backBtn, &QPushButton::clicked, this, &ProfilesControl::showProfileAuthorization);
    new PageKeys(this, ui->newProfileBtn, ui->backBtn);
    icon_button::decorate(ui->backBtn, QStringLiteral(":/images/arrow_navigation.svg"), tr("Back"));
    connect(profilesModel.data(), &QAbstractItemModel::rowsInserted, this, &ProfilesControl::insertProfileWidgets);
    connect(profilesModel.data(), &QAbstractItemModel::rowsRemoved, this, &ProfilesControl::removeProfileWidgets);
    connect(profilesModel.data(), &QAbstractItemModel::dataChanged, this, &ProfilesControl::updateProfileWidgets);
}

ProfilesControl::~ProfilesControl() = default;

void ProfilesControl::keepRoomForRows()
{
    // The window shows three whole rows at the default font; a larger font makes the window
    // taller instead of taking them from the list. Rows keep their form's height at any font.
    constexpr int wholeRows = 3;
    // A child, as the rows are: a window's layout has wider margins.
    ProfileControl probe(QString(), ui->scrollAreaWidgetContents);
    // A height fixed by the form wins over the hint: bounds of 40 and 40 turn a hint of 32 into
    // 40.
    const int rowHeight = qBound(probe.minimumHeight(), probe.sizeHint().height(), probe.maximumHeight());
    const int spacing = qMax(ui->profilesLayout->spacing(), 0);
    const int frame = 2 * ui->scrollArea->frameWidth();
    // With a frame of 2, a top margin of 4, rows of 40 and a spacing of 6 this is 2 + 4 + 120 + 12
    // = 138: three rows have two gaps.
    ui->scrollArea->setMinimumHeight(frame + ui->profilesLayout->contentsMargins().top() + wholeRows * rowHeight
                                     + (wholeRows - 1) * spacing);
}

void ProfilesControl::applyGuiOptions(const CustomConfig::GuiClientConfig &options)
{
    guiOptions = std::make_unique<CustomConfig::GuiClientConfig>(options);
    ui->newProfileBtn->setVisible(!options.denyCreateProfiles);
}

void ProfilesControl::insertProfileWidgets(const QModelIndex &, int first, int last)
{
    for (int i = first; i <= last; ++i)
        insertProfileWidget(i);
}

void ProfilesControl::removeProfileWidgets(const QModelIndex &, int first, int last)
{
    // Goes from the end, because taking a widget moves those behind it up: for rows 1 to 3,
    // removing 1 first would put the old 2 at position 1 and the loop would miss it.
    for (int i = last; i >= first; --i)
        removeProfileWidget(i);
}

void ProfilesControl::updateProfileWidgets(const QModelIndex &top_left_index, const QModelIndex &bottom_right_index)
{
    for (int i = top_left_index.row(); i <= bottom_right_index.row(); ++i)
        updateProfileWidget(i);
}

void ProfilesControl::insertProfileWidget(int index)
{
    const ProfileInfoBase *profile = profilesModel->at(index);
    if (!profile) {
        qCCritical(kavroProfilesControl).noquote()
            << QStringLiteral("%1 failed! Profile not found at index: %2").arg("insertProfileWidget").arg(index);
        return;
    }

    auto *row = new ProfileControl(profile->name());
    // Entries of the administrator's configuration may be edited but only the administrator removes them.
    if (profile->source == CustomConfig::ProfileSource::Json)
        row->setAllowedOperations(ProfileControl::AllowEdit);
    else
        row->setAllowedOperations(ProfileControl::AllowEdit | ProfileControl::AllowDelete);
    if (guiOptions)
        row->applyGuiOptions(*guiOptions, profile->jsonConfig.get());

    connect(row, &ProfileControl::launchEditor, this, &ProfilesControl::onLaunchEditor);
    connect(row, &ProfileControl::deleteProfile, this, &ProfilesControl::onDeleteProfile);
    // Inserting at the model's row keeps both orders equal; the layout also gives the row its
    // parent, which then owns it.
    ui->profilesLayout->insertWidget(index, row);
}

void ProfilesControl::removeProfileWidget(int index)
{
    QLayoutItem *item = ui->profilesLayout->takeAt(index);
    if (!item)
        return;
    // The row may be the one whose delete button is still on the call stack.
    if (QWidget *row = item->widget()) {
        // Hidden at once, as the deletion waits for the event loop and the row has already left
        // the layout.
        row->hide();
        row->deleteLater();
    }
    // takeAt hands the item over to the caller; deleting it does not delete the widget.
    delete item;
}

void ProfilesControl::updateProfileWidget(int index)
{
    QLayoutItem *item = ui->profilesLayout->itemAt(index);
    auto *row = item ? qobject_cast<ProfileControl *>(item->widget()) : nullptr;
    const ProfileInfoBase *profile = profilesModel->at(index);
    if (!row || !profile)
        return;
    row->setProfileInfo(profile->name());
}

// Works only inside a slot that a row's signal has called, since it relies on sender(). The
// position is looked up at each click, so it stays right after removals: with A, B and C, deleting
// A makes B 0.
int ProfilesControl::positionOfSender() const
{
    auto *row = qobject_cast<ProfileControl *>(sender());
    return row ? ui->profilesLayout->indexOf(row) : -1;
}

void ProfilesControl::onLaunchEditor()
{
    qCDebug(kavroProfilesControl) << "onLaunchEditor";
    emit launchEditor(positionOfSender());
}

// Removes nothing itself: the row goes when the model reports rowsRemoved.
void ProfilesControl::onDeleteProfile()
{
    qCDebug(kavroProfilesControl) << "onDeleteProfile";
    const int profileIndex = positionOfSender();
    if (profileIndex >= 0)
        emit deleteProfile(profileIndex);
}

/*
 * Shows one profile's name beside its two buttons and reports clicks as signals; it changes no
 * profile itself. The full name is kept in a member and the label gets a version cut to fit, made
 * again when the name, font or style changes. Whether a button is enabled and whether it is
 * visible are set by two separate methods, and a deletion is signalled only after a confirmation.
 */
#include "ProfileControl.h"
#include "IconButton.h"
#include "ui_ProfileControl.h"

#include "ProfileOptions.h"

#include <QEvent>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

Q_LOGGING_CATEGORY(kavroProfileControl, "kavroProfileControl", QtDebugMsg)

ProfileControl::ProfileControl(const QString &name, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::ProfileControl>())
{
    ui->setupUi(this);
    connect(ui->editBtn, &QPushButton::clicked, this, &ProfileControl::launchEditor);
    connect(ui->deleteBtn, &QPushButton::clicked, this, &ProfileControl::onDeleteProfile);
    // A focused row button takes Return itself instead of the page's default action.
    ui->editBtn->setAutoDefault(true);
    icon_button::decorate(ui->editBtn, QStringLiteral(":/images/kavro_pencil_active.svg"), tr("Edit profile"));
    icon_button::decorate(ui->deleteBtn, QStringLiteral(":/images/kavro_trash_active.svg"), tr("Delete profile"));
    ui->deleteBtn->setAutoDefault(true);
    // A row whose profile may not be changed keeps the buttons' room, so its name stands where
    // the names of the other rows do.
    for (QPushButton *button : {ui->editBtn, ui->deleteBtn}) {
        QSizePolicy policy = button->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
    }
    setProfileInfo(name);
}

ProfileControl::~ProfileControl() = default;

void ProfileControl::setProfileInfo(const QString &newName)
{
    name = newName;
    showName();
}

void ProfileControl::showName()
{
    // The label's width is fixed by its form; before the first layout its maximum is that width.
    const QMargins margins = ui->infoLbl->contentsMargins();
    // The label's contents margins and its own margin are both taken off on each side: a maximum
    // of 200 with contents margins of 2 and a margin of 1 leaves 194.
    const int width = ui->infoLbl->maximumWidth() - margins.left() - margins.right() - 2 * ui->infoLbl->margin();
    const QString shown = ui->infoLbl->fontMetrics().elidedText(name, Qt::ElideRight, width);
    ui->infoLbl->setText(shown);
    ui->infoLbl->setToolTip(shown == name ? QString() : name);
}

void ProfileControl::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        showName();
}

void ProfileControl::setAllowedOperations(QFlags<ProfileControl::AllowedOperations> operations)
{
    ui->editBtn->setEnabled(operations.testFlag(AllowEdit));
    ui->deleteBtn->setEnabled(operations.testFlag(AllowDelete));
}

void ProfileControl::applyGuiOptions(const CustomConfig::GuiClientConfig &options,
                                     const CustomConfig::ProfileConfig *config)
{
    // A missing configuration, or one without options, counts as changeable, so the pointers are
    // tested in this order before readOnly is read.
    const bool readOnly = config && config->options && config->options->readOnly;
    const bool buttonsVisible = !options.denyCreateProfiles && !readOnly;
    ui->editBtn->setVisible(buttonsVisible);
    ui->deleteBtn->setVisible(buttonsVisible);
}

// Asks in a modal box and emits only if the box reports the Delete button itself. Cancel is also
// the escape button, so Escape or closing the window counts as a no. The box owns both buttons, so
// the comparison has to happen while it is in scope.
void ProfileControl::onDeleteProfile()
{
    qCDebug(kavroProfileControl) << "onDeleteProfile";
    QMessageBox question(QMessageBox::Question, tr("Deleting a profile"),
                         tr("Are you sure you want to delete your profile: '%1'?").arg(name),
                         QMessageBox::NoButton);
    QPushButton *deleteButton = question.addButton(tr("Delete"), QMessageBox::YesRole);
    QPushButton *cancelButton = question.addButton(tr("Cancel"), QMessageBox::NoRole);
    // Return must never delete.
    question.setDefaultButton(cancelButton);
    question.setEscapeButton(cancelButton);
    question.exec();
    if (question.clickedButton() == deleteButton)
        emit deleteProfile();
}

#include "EnterCredentials.h"
#include "ui_EnterCredentials.h"

#include <QFontMetrics>
#include <QLayout>

namespace {
// Room in the title bar beside the title: the close button and the bar's margins.
constexpr int TitleBarAllowance = 96;
// Window managers draw titles in a font of their own, often larger than the application's (a
// Russian title was cut in the middle with the application's bold font as the measure).
constexpr qreal TitleFontAllowance = 1.25;
}

EnterCredentials::EnterCredentials(const ProfileInfo *profile, QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::EnterCredentials>())
{
    ui->setupUi(this);
    fitToContents();
    connect(ui->loginEdit, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(ui->passwordEdit, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(ui->okBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui->cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    if (profile) {
        ui->loginEdit->setText(profile->login);
        ui->passwordEdit->setText(profile->password);
    }
    // The first field that is still empty has the keyboard.
    if (!ui->loginEdit->text().isEmpty() && ui->passwordEdit->text().isEmpty())
        ui->passwordEdit->setFocus(Qt::OtherFocusReason);
    else
        ui->loginEdit->setFocus(Qt::OtherFocusReason);
}

EnterCredentials::~EnterCredentials() = default;

void EnterCredentials::fitToContents()
{
    // The form's fixed size was made for other fonts: the rows take the height they need, and the
    // dialog is wide enough that the window's title is not cut.
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    QFont titleFont = font();
    titleFont.setBold(true);
    if (titleFont.pointSizeF() > 0)
        titleFont.setPointSizeF(titleFont.pointSizeF() * TitleFontAllowance);
    else
        titleFont.setPixelSize(qRound(titleFont.pixelSize() * TitleFontAllowance));
    const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(windowTitle()) + TitleBarAllowance;
    const QSize needed = layout()->minimumSize();
    setMinimumSize(qMax(needed.width(), titleWidth), needed.height());
    resize(qMax(width(), minimumWidth()), qMax(height(), minimumHeight()));
}

QString EnterCredentials::login() const
{
    return ui->loginEdit->text();
}

QString EnterCredentials::password() const
{
    return ui->passwordEdit->text();
}

#include "EnterCredentials.h"
#include "ui_EnterCredentials.h"

EnterCredentials::EnterCredentials(const ProfileInfo *profile, QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::EnterCredentials>())
{
    ui->setupUi(this);
    connect(ui->loginEdit, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(ui->passwordEdit, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(ui->okBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui->cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    if (profile) {
        ui->loginEdit->setText(profile->login);
        ui->passwordEdit->setText(profile->password);
    }
}

EnterCredentials::~EnterCredentials() = default;

QString EnterCredentials::login() const
{
    return ui->loginEdit->text();
}

QString EnterCredentials::password() const
{
    return ui->passwordEdit->text();
}

#include "TwoFactorInput.h"
#include "ui_TwoFactorInput.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(kavroTwoFactorInput, "kavroTwoFactorInput", QtDebugMsg)

namespace {
constexpr int SideInset = 6;
}

TwoFactorInput::TwoFactorInput(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TwoFactorInput>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setWindowModality(Qt::ApplicationModal);

    connect(ui->confirmBtn, &QPushButton::clicked, this, &TwoFactorInput::onConfirm);
    connect(ui->cancelBtn, &QPushButton::clicked, this, &TwoFactorInput::onCancel);
    connect(ui->codeEdit, &QLineEdit::textChanged, this, &TwoFactorInput::onCodeChanged);
    connect(ui->codeEdit, &QLineEdit::returnPressed, this, &TwoFactorInput::onConfirm);
}

TwoFactorInput::~TwoFactorInput() = default;

void TwoFactorInput::onConfirm()
{
    const QString code = ui->codeEdit->text();
    if (code.isEmpty())
        return;
    qCDebug(kavroTwoFactorInput) << "onConfirm";
    emit confirmed(code);
}

void TwoFactorInput::onCancel()
{
    qCDebug(kavroTwoFactorInput) << "onCancel";
    emit canceled();
}

void TwoFactorInput::onCodeChanged(const QString &text)
{
    ui->confirmBtn->setEnabled(!text.isEmpty());
}

void TwoFactorInput::showForWidget(const QWidget *widget, QString message)
{
    qCDebug(kavroTwoFactorInput) << "showForWidget";
    ui->codeEdit->clear();
    ui->confirmBtn->setEnabled(false);
    ui->label->setText(message);

    const int panelHeight = height();
    setGeometry(widget->pos().x() + SideInset, widget->pos().y() + (widget->height() - panelHeight) / 2,
                widget->width() - 2 * SideInset, panelHeight);
    show();
    ui->codeEdit->setFocus(Qt::OtherFocusReason);
}

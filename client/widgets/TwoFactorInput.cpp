#include "TwoFactorInput.h"
#include "ui_TwoFactorInput.h"

#include <QKeyEvent>
#include <QLoggingCategory>
#include <QWindow>
#include <algorithm>

Q_LOGGING_CATEGORY(kavroTwoFactorInput, "kavroTwoFactorInput", QtDebugMsg)

namespace {
constexpr int SideInset = 6;
}

TwoFactorInput::TwoFactorInput(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TwoFactorInput>())
{
    ui->setupUi(this);
    formHeight = height();
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Modal to the window it lies over only: the tray and its menu stay usable meanwhile.
    setWindowModality(Qt::WindowModal);
    // Outside a dialog a button takes Return only when it is an auto-default one.
    ui->confirmBtn->setAutoDefault(true);
    ui->cancelBtn->setAutoDefault(true);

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

void TwoFactorInput::keyPressEvent(QKeyEvent *event)
{
    // Return is the code field's (confirm) or the focused button's; Escape gives up.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        onCancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TwoFactorInput::showForWidget(const QWidget *widget, QString message)
{
    qCDebug(kavroTwoFactorInput) << "showForWidget";
    ui->codeEdit->clear();
    ui->confirmBtn->setEnabled(false);
    ui->label->setText(message);

    // The window it lies over is the one it is modal to, and the one it stays above.
    if (!windowHandle())
        create();
    if (QWindow *over = widget->window()->windowHandle())
        windowHandle()->setTransientParent(over);
    placeOver(widget);
    show();
    raise();
    activateWindow();
    ui->codeEdit->setFocus(Qt::OtherFocusReason);
}

void TwoFactorInput::placeOver(const QWidget *widget)
{
    // The message wraps at the widget's width less the insets; a message longer than the form
    // holds makes the panel taller, never wider than the widget.
    const int panelWidth = widget->width() - 2 * SideInset;
    const int panelHeight = std::max(formHeight, heightForWidth(panelWidth));
    setGeometry(widget->pos().x() + SideInset, widget->pos().y() + (widget->height() - panelHeight) / 2, panelWidth,
                panelHeight);
}

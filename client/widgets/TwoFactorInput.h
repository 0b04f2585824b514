#pragma once

#include <QString>
#include <QWidget>
#include <memory>

namespace Ui {
class TwoFactorInput;
}

// The frameless, application-modal panel that asks for the second-factor code. It never closes
// itself: its owner closes it after either answer.
class TwoFactorInput : public QWidget {
    Q_OBJECT

public:
    explicit TwoFactorInput(QWidget *parent = nullptr);
    ~TwoFactorInput() override;

    // Starts from an empty code, shows `message` and lays the panel across `widget`.
    void showForWidget(const QWidget *widget, QString message);

signals:
    // The code exactly as typed, never empty.
    void confirmed(const QString &code);
    void canceled();

public slots:
    void onConfirm();
    void onCancel();
    void onCodeChanged(const QString &text);

private:
    std::unique_ptr<Ui::TwoFactorInput> ui;
};

#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

namespace Ui {
class TwoFactorInput;
}

// The frameless panel that asks for the second-factor code, laid over (and modal to) the window
// it is shown for. It never closes itself: its owner closes it after either answer.
class TwoFactorInput : public QWidget {
    Q_OBJECT

public:
    explicit TwoFactorInput(QWidget *parent = nullptr);
    ~TwoFactorInput() override;

    // Starts from an empty code, shows `message` and lays the panel across `widget`.
    void showForWidget(const QWidget *widget, QString message);
    // Lays the panel across `widget` again (it moved or changed size).
    void placeOver(const QWidget *widget);

signals:
    // The code exactly as typed, never empty.
    void confirmed(const QString &code);
    void canceled();

public slots:
    void onConfirm();
    void onCancel();
    void onCodeChanged(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::unique_ptr<Ui::TwoFactorInput> ui;
    // The form's own height: the least the panel takes, whatever the message.
    int formHeight = 0;
};

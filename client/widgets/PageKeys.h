#pragma once

#include <QObject>
#include <QPointer>

class QAbstractButton;
class QWidget;

// The keyboard of a page that is no dialog: Return or Enter that no child took (a line edit's
// Return, a list, the page itself) presses the page's default button, Escape its way out; a
// focused push button takes Return itself. Each time the page comes up (a window switching to
// it) the keyboard goes to its main control, so no key is left on a control of the page before
// (an Escape out of settings must not leave Return on the settings button). Lives as a child of
// the page.
class PageKeys : public QObject {
    Q_OBJECT
public:
    // `mainControl` takes the keyboard when the page is shown; the default button when none is given.
    PageKeys(QWidget *page, QAbstractButton *onReturn, QAbstractButton *onEscape = nullptr,
             QWidget *mainControl = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool press(QAbstractButton *button) const;
    void focusMainControl() const;

    QWidget *page;
    QPointer<QAbstractButton> onReturn;
    QPointer<QAbstractButton> onEscape;
    QPointer<QWidget> mainControl;
};

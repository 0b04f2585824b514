#pragma once

#include <QObject>
#include <QPointer>

class QAbstractButton;
class QWidget;

// The keyboard of a page that is no dialog: Return or Enter that no child took (a line edit's
// Return, a list, the page itself) presses the page's default button, Escape its way out; a
// focused push button takes Return itself. Lives as a child of the page.
class PageKeys : public QObject {
    Q_OBJECT
public:
    PageKeys(QWidget *page, QAbstractButton *onReturn, QAbstractButton *onEscape = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool press(QAbstractButton *button) const;

    QWidget *page;
    QPointer<QAbstractButton> onReturn;
    QPointer<QAbstractButton> onEscape;
};

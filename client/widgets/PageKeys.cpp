#include "PageKeys.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

PageKeys::PageKeys(QWidget *page, QAbstractButton *onReturn, QAbstractButton *onEscape)
    : QObject(page)
    , page(page)
    , onReturn(onReturn)
    , onEscape(onEscape)
{
    // Outside a dialog a push button takes Return only as an auto-default one.
    for (QPushButton *button : page->findChildren<QPushButton *>())
        button->setAutoDefault(true);
    page->installEventFilter(this);
}

bool PageKeys::press(QAbstractButton *button) const
{
    // A button the page hides (an option of the administrator) or disables is not pressed.
    if (!button || !button->isVisibleTo(page) || !button->isEnabled())
        return false;
    button->click();
    return true;
}

bool PageKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->modifiers() & ~Qt::KeypadModifier)
        return false;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return press(onReturn);
    case Qt::Key_Escape:
        return press(onEscape);
    default:
        return false;
    }
}

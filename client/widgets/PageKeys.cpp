#include "PageKeys.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

PageKeys::PageKeys(QWidget *page, QAbstractButton *onReturn, QAbstractButton *onEscape, QWidget *mainControl)
    : QObject(page)
    , page(page)
    , onReturn(onReturn)
    , onEscape(onEscape)
    , mainControl(mainControl ? mainControl : onReturn)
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

void PageKeys::focusMainControl() const
{
    QWidget *target = mainControl;
    // A main control the page hides or disables passes the keyboard to the next one that takes it.
    if (target && (!target->isVisibleTo(page) || !target->isEnabled() || !(target->focusPolicy() & Qt::TabFocus))) {
        QWidget *next = target->nextInFocusChain();
        while (next && next != target
               && (!page->isAncestorOf(next) || !next->isVisibleTo(page) || !next->isEnabled()
                   || !(next->focusPolicy() & Qt::TabFocus)))
            next = next->nextInFocusChain();
        target = next != target ? next : nullptr;
    }
    if (target)
        target->setFocus(Qt::OtherFocusReason);
}

bool PageKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == page && event->type() == QEvent::Show) {
        focusMainControl();
        return false;
    }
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

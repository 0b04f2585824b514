/*
 * Shortens the closed box's text to the width the style leaves for it. shownText() serves both the
 * painting and updateToolTip(), so the two agree on whether something is cut; the tooltip is
 * worked out again when the text, size, font or style changes.
 */
#include "ElidingComboBox.h"

#include <QEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>

ElidingComboBox::ElidingComboBox(QWidget *parent)
    : QComboBox(parent)
{
    connect(this, &QComboBox::currentTextChanged, this, &ElidingComboBox::updateToolTip);
}

QString ElidingComboBox::fullText() const
{
    return currentIndex() < 0 ? placeholderText() : currentText();
}

int ElidingComboBox::textRoom() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style's edit field leaves out the frame and the arrow, so the text is measured against
    // the room it really has.
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
}

QString ElidingComboBox::shownText() const
{
    return fontMetrics().elidedText(fullText(), Qt::ElideRight, textRoom());
}

void ElidingComboBox::updateToolTip()
{
    const QString full = fullText();
    // An empty tooltip removes an earlier one once the whole text fits.
    setToolTip(shownText() == full ? QString() : full);
}

void ElidingComboBox::paintEvent(QPaintEvent *)
{
    // QComboBox's own drawing, with the label shortened to the room the style gives it.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty())
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
    // initStyleOption() filled in the unshortened text; it is replaced before the label is drawn.
    option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void ElidingComboBox::resizeEvent(QResizeEvent *event)
{
    // The base class goes first.
    QComboBox::resizeEvent(event);
    updateToolTip();
}

void ElidingComboBox::changeEvent(QEvent *event)
{
    QComboBox::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateToolTip();
}

#pragma once

#include <QColor>
#include <QString>

class QAbstractButton;
class QImage;

namespace icon_button {

// Gives a button that shows only a picture its picture, a tooltip and an accessible name (the
// same text). The picture keeps its own colours where they stand out from the button (contrast
// of at least 3:1); otherwise it is drawn in the button's text colour, which the palette keeps
// readable on the button (a dark scheme). It is drawn again whenever the palette changes.
void decorate(QAbstractButton *button, const QString &picture, const QString &text);
// Changes the picture only (a copy button that shows it has copied).
void setPicture(QAbstractButton *button, const QString &picture);

// WCAG 2 contrast ratio of two colours (1 to 21).
double contrast(const QColor &a, const QColor &b);
// The colour of a picture: the average of its pixels weighted by how opaque they are.
QColor inkColour(const QImage &image);

} // namespace icon_button

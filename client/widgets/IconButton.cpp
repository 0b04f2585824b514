/*
 * Gives buttons icons that stand out from their background. decorate() and setPicture() store the
 * picture's name in a property of the button, and apply() renders it from there, recoloured by
 * iconFor() when its average colour is too close to the button's. PaletteFollower calls apply()
 * again on palette changes, always starting from the stored picture and not from an already
 * recoloured icon.
 */
#include "IconButton.h"

#include <QAbstractButton>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QVariant>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace icon_button {

namespace {

const char *const PictureProperty = "kavroIconPicture";
constexpr double LeastContrast = 3.0;

// Turns an sRGB channel from 0 to 1 into linear light, since the weights in luminance() hold only
// for linear values.
double linear(double channel)
{
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor &colour)
{
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// The picture drawn at the button's icon size and pixel ratio.
QImage rendered(const QString &picture, const QAbstractButton *button)
{
    const qreal ratio = button->devicePixelRatioF();
    const QSize size = button->iconSize().isValid() ? button->iconSize() : QSize(16, 16);
    QPixmap pixmap = QIcon(picture).pixmap(size, ratio);
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QIcon iconFor(const QString &picture, const QAbstractButton *button)
{
    const QColor background = button->palette().color(QPalette::Button);
    QImage image = rendered(picture, button);
    if (image.isNull() || contrast(inkColour(image), background) >= LeastContrast)
        return QIcon(picture);
    const QColor text = button->palette().color(QPalette::ButtonText);
    // Recolouring must gain something: if the text colour contrasts no better than the picture
    // does, the picture keeps its own colours.
    if (contrast(text, background) <= contrast(inkColour(image), background))
        return QIcon(picture);
    // The shape stays, the colour becomes the button's text colour.
    QPainter painter(&image);
    // SourceIn takes the fill's colour and the image's alpha, so transparent parts and soft edges
    // survive.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), text);
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

void apply(QAbstractButton *button)
{
    const QString picture = button->property(PictureProperty).toString();
    if (!picture.isEmpty())
        button->setIcon(iconFor(picture, button));
}

// Draws the picture again when the palette (the scheme) changes.
class PaletteFollower : public QObject {
public:
    // The button is the parent, so the filter is deleted with it.
    explicit PaletteFollower(QAbstractButton *button)
        : QObject(button)
    {
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange
)
            apply(static_cast<QAbstractButton *>(watched));
        // The event is only observed; the button still handles it.
        return false;
    }
};

} // namespace

double contrast(const QColor &a, const QColor &b)
{
    // The order of the colours does not matter. Black and white give 1.05 / 0.05 = 21, equal
    // colours give 1, and the added 0.05 keeps the divisor above zero.
    const double first = luminance(a) + 0.05;
    const double second = luminance(b) + 0.05;
    return std::max(first, second) / std::min(first, second);
}

// Averages the pixels weighted by alpha, so the transparent surroundings do not count: an opaque
// black pixel and a half-transparent white one give 0.5 / 1.5, about 0.33 per channel.
QColor inkColour(const QImage &image)
{
    double red = 0, green = 0, blue = 0, weight = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const double alpha = pixel.alphaF();
            red += pixel.redF() * alpha;
            green += pixel.greenF() * alpha;
            blue += pixel.blueF() * alpha;
            weight += alpha;
        }
    }
    // A wholly transparent or empty image has no ink; the invalid colour returned has zero
    // channels and so measures as black in contrast().
    if (weight <= 0)
        return {};
    return QColor::fromRgbF(float(red / weight), float(green / weight), float(blue / weight));
}

void decorate(QAbstractButton *button, const QString &picture, const QString &text)
{
    button->setToolTip(text);
    button->setAccessibleName(text);
    if (!button->findChild<PaletteFollower *>(QString(), Qt::FindDirectChildrenOnly))
        new PaletteFollower(button);
    setPicture(button, picture);
}

void setPicture(QAbstractButton *button, const QString &picture)
{
    // Stored first, because apply() reads the property. An empty name leaves the button's present
    // icon in place.
    button->setProperty(PictureProperty, picture);
    apply(button);
}

} // namespace icon_button

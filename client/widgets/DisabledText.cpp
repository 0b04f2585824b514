/*
 * Lifts the contrast of a palette's disabled text colours. readable() works on its own copy of the
 * palette and runs raise() on three pairs of text and background, which reads the disabled and
 * active colours and writes back only the disabled one.
 */
#include "DisabledText.h"

#include "IconButton.h"

#include <QColor>

namespace disabled_text {

namespace {

// A share of 0 gives from and 1 gives to: a channel going from 0.2 to 0.8 at 0.25 becomes 0.35.
// The alpha stays that of from.
QColor blended(const QColor &from, const QColor &to, double share)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * share),
                            float(from.greenF() + (to.greenF() - from.greenF()) * share),
                            float(from.blueF() + (to.blueF() - from.blueF()) * share), from.alphaF());
}

void raise(QPalette &palette, QPalette::ColorRole text, QPalette::ColorRole background)
{
    const QColor behind = palette.color(QPalette::Disabled, background);
    const QColor dim = palette.color(QPalette::Disabled, text);
    if (icon_button::contrast(dim, behind) >= LeastContrast)
        return;
    const QColor active = palette.color(QPalette::Active, text);
    // The dimmest blend towards the active colour that is readable; the active colour itself
    // when even that falls short.
    QColor chosen = active;
    // Shares run from 0.05 to 0.95; 0 has already failed above and 1 is the fallback.
    for (int step = 1; step < 20; ++step) {
        const QColor candidate = blended(dim, active, step / 20.0);
        if (icon_button::contrast(candidate, behind) >= LeastContrast) {
            chosen = candidate;
            break;
        }
    }
    palette.setColor(QPalette::Disabled, text, chosen);
}

} // namespace

QPalette readable(QPalette palette)
{
    raise(palette, QPalette::ButtonText, QPalette::Button);
    raise(palette, QPalette::WindowText, QPalette::Window);
    raise(palette, QPalette::Text, QPalette::Base);
    return palette;
}

} // namespace disabled_text

#pragma once

#include <QColor>
#include <QPalette>

namespace lab {

// A dark desktop scheme as the client tests meet it: light text on dark windows and fields, with
// the button colour the caller's case needs.
inline QPalette darkPalette(const QColor& button)
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    palette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    palette.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, QColor(0xff, 0xff, 0xff));
    return palette;
}

} // namespace lab

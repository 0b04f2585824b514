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

// A dark theme as a theme engine hands it over ("darker"): its greyed text (#808080) reads on its
// own dark buttons, not on the given button colour (the client gives every dark scheme #707070).
inline QPalette darkThemeWithGreyedText(const QColor& button)
{
    QPalette palette;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, QColor(0x3d, 0x3d, 0x3d));
        palette.setColor(group, QPalette::Base, QColor(0x22, 0x20, 0x20));
        palette.setColor(group, QPalette::Button, button);
        const QColor text = group == QPalette::Disabled ? QColor(0x80, 0x80, 0x80) : QColor(Qt::white);
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(group, role, text);
    }
    return palette;
}

} // namespace lab

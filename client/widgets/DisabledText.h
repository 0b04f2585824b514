#pragma once

#include <QPalette>

namespace disabled_text {

// WCAG 2's least contrast for text that must still be read: a disabled button's label is greyed,
// not blanked.
constexpr double LeastContrast = 3.0;

// The palette with each disabled text colour (button, window and field text) moved towards its
// active colour until it stands out from its disabled background by at least LeastContrast.
// Colours that already do are left as they are.
QPalette readable(QPalette palette);

} // namespace disabled_text

// How well what the window draws stands out, under a light and a dark palette.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cstdlib>

namespace sveltor::test {

// The greatest difference in lightness (0 to 255) between a pixel of the area and the
// background colour: how well what is drawn there stands out.
inline int MaxContrast(const QImage& image, const QRect& area, const QColor& background) {
    const int ground = qGray(background.rgb());
    int most = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            most = std::max(most, std::abs(qGray(image.pixel(x, y)) - ground));
    return most;
}

// A dark palette, as dark desktop themes give one.
inline QPalette DarkPalette() {
    QPalette dark;
    const QColor window(45, 45, 48), text(230, 230, 230), dim(120, 120, 120);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::Window, window);
        dark.setColor(group, QPalette::WindowText, text);
        dark.setColor(group, QPalette::Button, window);
        dark.setColor(group, QPalette::ButtonText, text);
        dark.setColor(group, QPalette::Base, QColor(30, 30, 30));
        dark.setColor(group, QPalette::Text, text);
    }
    dark.setColor(QPalette::Disabled, QPalette::Window, window);
    dark.setColor(QPalette::Disabled, QPalette::Button, window);
    dark.setColor(QPalette::Disabled, QPalette::WindowText, dim);
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, dim);
    dark.setColor(QPalette::Disabled, QPalette::Text, dim);
    dark.setColor(QPalette::Light, QColor(70, 70, 74));
    dark.setColor(QPalette::Dark, QColor(25, 25, 25));
    dark.setColor(QPalette::Shadow, QColor(10, 10, 10));
    return dark;
}

// The palettes pictures must read on, as a table for parameterised tests.
struct TPaletteCase {
    const char* Title;
    QPalette (*Make)();
};
inline const TPaletteCase Palettes[] = {
    {"Light", [] { return QApplication::palette(); }},
    {"Dark", DarkPalette},
};

} // namespace sveltor::test

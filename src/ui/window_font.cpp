#include "ui/window_font.h"

QStringList window_font_families() {
    return {
        QStringLiteral("Times New Roman"),
        // Metric-compatible with the first, so the layout stays as drawn where it is absent.
        QStringLiteral("Liberation Serif"),
        QStringLiteral("DejaVu Serif"),
        // Faces with the full-width and half-width forms of Japanese texts.
        QStringLiteral("Sawarabi Gothic"),
        QStringLiteral("VL PGothic"),
        QStringLiteral("IPAPGothic"),
        QStringLiteral("Noto Sans CJK JP"),
        QStringLiteral("Droid Sans Fallback"),
        QStringLiteral("WenQuanYi Micro Hei"),
    };
}

QFont window_font() {
    QFont font(QStringLiteral("Times New Roman"), 9);
    font.setFamilies(window_font_families());
    return font;
}

QFont status_bar_font() {
    QFont font(QStringLiteral("Times New Roman"));
    font.setFamilies(window_font_families());
    font.setPixelSize(12);
    // Narrow letters, about four pixels wide, so the cookie parts fit their width.
    font.setStretch(QFont::Condensed);
    font.setWeight(QFont::Normal);
    return font;
}

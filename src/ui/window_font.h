#pragma once
// The face of the window, its dialogs and its boxes: "Times New Roman" at 9 points, as the
// window was drawn for, followed by faces that a Linux desktop has in its place. The texts
// table holds more than Latin letters (the bullets of the damaged-file box are "･", U+FF65),
// and a serif Latin face has none of them, so each character is taken from the first face
// of the list that has it. The Debian package fonts-sawarabi-gothic is the smallest that
// has every such character; the others in the list are common on desktops that already
// carry one of them.
#include <QFont>
#include <QStringList>

// "Times New Roman" first, then the faces tried for what it lacks, in order.
QStringList window_font_families();

// The window's face at 9 points.
QFont window_font();

// The status bar's face: 12 pixels high, narrow letters, normal weight.
QFont status_bar_font();

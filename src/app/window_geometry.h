#pragma once

#include <QRect>
#include <QSize>

// Where the main window goes on a screen: where it was asked to be when that
// lies inside the screen's available area (the screen less its panels);
// otherwise no larger than that area (but never below the window's minimum
// size) and moved just far enough to lie inside it.
QRect fit_window(const QRect& wanted, const QRect& available, const QSize& minimum);

#pragma once

#include <QString>
#include <QStringList>

// The two informational options, answered before any window or display is
// touched: "--version" and "--help" (or "-h"). Every other argument belongs
// to the Qt application object.
//
// Returns the text to print for the first informational option among the
// arguments (the program name excluded), or an empty text when there is none
// and the program starts normally.
QString informational_answer(const QStringList& arguments);

#pragma once

#include <QString>

class QLabel;

// What a tool tip shows of tip: rich text is rendered to its plain text the
// way a tool tip would lay it out, anything else is shown as it is.
QString shown_tooltip(const QString& tip);

// What a label shows of its text: rendered as a tool tip is when the label
// takes it for rich text, as it is otherwise.
QString shown_label(const QLabel* label);

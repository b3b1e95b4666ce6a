#pragma once

#include <QString>

// What a tool tip shows of tip: rich text is rendered to its plain text the
// way a tool tip would lay it out, anything else is shown as it is.
QString shown_tooltip(const QString& tip);

#pragma once

#include <QString>

class QWidget;

// "保存输出...": asks for a file (the file dialog) and writes text to it as
// UTF-8, readable by the owner only. A failure shows a box.
void save_output_to_file(QWidget* parent, const QString& text);

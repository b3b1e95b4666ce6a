#pragma once

#include "common/server_database.h"

class AppPaths;
class QCoreApplication;

// Writes ~/ssh_path_debug.log: the working directory and the running mode.
void write_path_log(const AppPaths& paths);

// Loads Qt's own Chinese texts (box buttons, file dialogs) from Qt's
// translations folder (Debian's qttranslations5-l10n) into the application;
// call it before the first widget. False, with the reason, when they are
// missing: the program then runs with Qt's English texts.
bool install_qt_translations(QCoreApplication* app, QString* error = nullptr);

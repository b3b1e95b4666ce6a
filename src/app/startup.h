#pragma once

#include "common/server_database.h"

class AppPaths;

// Writes ~/ssh_path_debug.log: the working directory and the running mode.
void write_path_log(const AppPaths& paths);

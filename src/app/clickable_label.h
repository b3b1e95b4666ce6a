#pragma once

// The label lives with the other widgets every layer shares.
#include "common/clickable_label.h"

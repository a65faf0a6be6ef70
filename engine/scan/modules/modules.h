#pragma once
// The built-in file modules' entry points.

#include <cstdint>

struct Media;

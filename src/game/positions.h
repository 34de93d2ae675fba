// Positions as the player table holds them: thousandths of a cell in 32-bit
// floats. Clients send whole numbers; the server sends back the nearest whole
// number and measures distances in cells.
#pragma once

#include "base/numbers.h"

namespace zindle {

// A parsed position as the float32 field stores it.
inline float storedPosition(int64_t parsed) { return toFloat32(static_cast<double>(parsed)); }

// The whole number sent for a stored position (nearest, halves to even).
// 64-bit, so that every position a client can send comes back unchanged.
inline int64_t roundedPosition(float stored) { return roundToInt64(stored); }

// A position in cells, as a float32, for the trace and the distance tests.
inline float inCells(double thousandths) { return toFloat32(thousandths / 1000.0); }

}  // namespace zindle

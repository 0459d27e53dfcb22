// Number-to-text helpers with the service's fixed spellings.
//
// Thread-safe (pure functions).
#pragma once

#include <string>

namespace vorlap {

// Fixed-point text with `precision` digits after the point, rounded half to
// even on the exact binary value ("%f" is precision 6): 0.25 -> "0.2" at 1.
// Non-finite values are "NaN", "+Inf" and "-Inf"; -0.0 keeps its sign.
std::string FormatFixed(double value, int precision);
void AppendFixed(std::string& out, double value, int precision);

}  // namespace vorlap

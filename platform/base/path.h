// Lexical path clean-up, without touching the file system.
//
// Thread-safe (pure function).
#pragma once

#include <string>
#include <string_view>

namespace vorlap {

// Repeated slashes collapsed, "." and ".." elements resolved, no trailing
// slash; "" becomes ".", and ".." above the root of an absolute path is
// dropped ("/../x" -> "/x").
std::string CleanPath(std::string_view path);

}  // namespace vorlap

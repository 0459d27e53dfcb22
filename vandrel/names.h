// Name rules of the metric model: which titles are valid, and how free text
// is cleaned into the characters a metric line may carry.
//
// The allowed characters are the ASCII letters, the digits, "_", "-" and ".";
// everything else (white space, punctuation, any non-ASCII byte) is invalid.
// This is the pattern "(\s|[^a-zA-Z0-9_\-\.])+" applied by a byte scanner:
// the allowed characters are ASCII, so a run of invalid bytes is exactly a
// run of invalid characters, UTF-8 or not.
//
// Thread-safe (pure functions and a constant error).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorlap::vandrel {

// "invalid title, contains spaces or special characters": returned when a
// metric's title or subtitle fails IsValidName.
extern const Error& ErrInvalidTitle;

// True when every character of `name` is allowed. The empty name is valid.
bool IsValidName(std::string_view name);

// `in` with every maximal run of invalid characters replaced by one copy of
// `replacement` ("a  b!" with "_" gives "a_b_").
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement);
// The same, appended to `out`.
void AppendReplacingInvalidCharacters(std::string& out, std::string_view in, std::string_view replacement);

}  // namespace vorlap::vandrel

// The text of a system error number, for error messages. This is the one
// home of errno-to-text.
//
// The texts are the C library's, in the C locale the service never leaves
// ("No such file or directory"); an unknown number gives "Unknown error N".
//
// Thread-safe (no shared buffer).
#pragma once

#include <string>
#include <string_view>

namespace vorlap {

// The system's text for `err`, as is: "No such file or directory".
std::string ErrnoText(int err);

// The text for `err` as a clause after a colon, in the form Go's and Boost's
// messages take: its first letter lower-cased ("open /x: permission denied").
// See LowerFirstLetter for the one exception.
std::string ErrnoClause(int err);

// `text` with its first letter lower-cased, unless its first word is an
// acronym (its second letter is a capital too: "RPC struct is bad" stays).
std::string LowerFirstLetter(std::string text);

// "what: <ErrnoText(err)>", the message of a failed system call.
std::string ErrnoMessage(std::string_view what, int err);

}  // namespace vorlap

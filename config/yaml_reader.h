// YAML text to a key tree (config/value.h).
//
// Plain scalars are resolved by the YAML 1.2 core schema: null, "~" and the
// empty value are absent (a map key holding one is left out, so the member it
// names keeps its value); true/false in three spellings are booleans; integers
// (decimal, "0x", "0o") are numbers, read like integer text of the
// configuration (base from the prefix, a leading "0" is octal; a literal that
// does not read that way, such as "08", stays text); floats, ".inf" and ".nan"
// are numbers; everything else is text. A quoted scalar, or one tagged !!str,
// is always text. An empty document, or one of comments only, is an empty
// map; a document whose top level is not a mapping is an error.
//
// Thread-safe (pure function).
#pragma once

#include <string_view>

#include "config/value.h"
#include "platform/base/result.h"

namespace vorlap::config {

// Parses `text` into a map. Errors carry the parser's message with its line
// and column ("line 3, column 5: illegal map value"), also for a key defined
// twice in one mapping and for a top level that is not a mapping.
Result<Value> ParseYaml(std::string_view text);

}  // namespace vorlap::config

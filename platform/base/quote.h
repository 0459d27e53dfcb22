// Quoting: text in double quotes with escapes, in the three forms the
// service writes. The one home of the escaping rules; every quoted text in
// logs, error messages and JSON answers comes from here (except what fmt's
// "{:?}" writes).
//
//   AppendQuoted      the %q form, ASCII only: `"` and `\` escaped with a
//                     backslash, \a \b \f \n \r \t \v in their short forms,
//                     every other byte outside printable ASCII as \xNN (a
//                     valid multi-byte character too, byte by byte). The
//                     number parsers' errors (`parsing "\xc3\xa9": invalid
//                     syntax`) and the spool checker.
//   AppendQuotedUtf8  the %q form that keeps printable characters: as above
//                     for ASCII; a valid UTF-8 character is written as it is
//                     unless it is a control, a space other than U+0020, a
//                     separator, a format character, private use or a
//                     non-character, which is written \uXXXX (\UXXXXXXXX above
//                     U+FFFF); each byte of invalid UTF-8 as \xNN. The text
//                     log layout's quoted values.
//   AppendJSONString  a JSON string: `"` and `\` escaped, \b \f \n \r \t in
//                     their short forms, the other control bytes and the
//                     HTML-sensitive '<' '>' '&' as \u00XX, U+2028 and U+2029
//                     as \u2028 and \u2029 (JavaScript line ends), each byte
//                     of invalid UTF-8 as \ufffd, everything else (DEL and
//                     valid non-ASCII included) as it is. The JSON log layout
//                     and the health endpoints' answers.
//
// Hex digits are lower case. Each function appends the quotes too.
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

namespace vorlap {

void AppendQuoted(std::string& out, std::string_view text);
void AppendQuotedUtf8(std::string& out, std::string_view text);
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace vorlap

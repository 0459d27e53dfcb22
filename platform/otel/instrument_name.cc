/*
 * Checks a name in a fixed order: empty, too long, first character, then each character against a
 * table built at compile time. The first rule broken decides the text of the error, and every
 * failure goes through one helper that wraps the same sentinel, so callers can match it with `Is`.
 */
#include "platform/otel/instrument_name.h"

#include <fmt/format.h>

#include <array>

namespace vorlap::otel {

// The object is never deleted, so code that runs during exit can still compare against it.
const Error& ErrInvalidInstrumentName = *new Error("invalid instrument name");

namespace {

constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The characters allowed after the first, by byte value.
constexpr std::array<bool, 256> kNameChars = [] {
  std::array<bool, 256> allowed{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    allowed[c] = IsAsciiLetter(ch) || IsAsciiDigit(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '/';
  }
  return allowed;
}();

Error InvalidName(std::string_view name, std::string_view why) {
  return Error::Wrap(ErrInvalidInstrumentName, fmt::format("%w {:?}: {}", name, why));
}

}  // namespace

Error ValidateInstrumentName(std::string_view name) {
  constexpr size_t kMaxLength = 255;
  if (name.empty()) return InvalidName(name, "must not be empty");
  if (name.size() > kMaxLength) return InvalidName(name, "must be at most 255 characters");
  if (!IsAsciiLetter(name[0])) return InvalidName(name, "must start with an ASCII letter");
  for (char c : name) {
    // Where char is signed, the byte 0xC3 would be a negative index without the cast.
    if (!kNameChars[static_cast<unsigned char>(c)]) {
      return InvalidName(name, "only ASCII letters, digits, \"_\", \".\", \"-\" and \"/\" are allowed");
    }
  }
  return {};
}

}  // namespace vorlap::otel

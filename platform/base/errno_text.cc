#include "platform/base/errno_text.h"

#include <fmt/format.h>

#include <cstring>

namespace vorlap {
namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may or
// may not be `buf`), the POSIX one fills `buf` and returns a status. The
// overloads pick whichever the C library declares.
[[maybe_unused]] const char* TextOf(const char* gnu_result, const char* /*buf*/) { return gnu_result; }
[[maybe_unused]] const char* TextOf(int posix_status, const char* buf) { return posix_status == 0 ? buf : nullptr; }

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = TextOf(::strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return fmt::format("Unknown error {}", err);
  return text;
}

std::string LowerFirstLetter(std::string text) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && upper(text[0]) && (text.size() == 1 || !upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoClause(int err) { return LowerFirstLetter(ErrnoText(err)); }

std::string ErrnoMessage(std::string_view what, int err) { return fmt::format("{}: {}", what, ErrnoText(err)); }

}  // namespace vorlap

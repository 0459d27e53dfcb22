/*
 * Builds both parser errors through one helper, which quotes the rejected text and appends the
 * cause, so the two messages differ only in their last words.
 */
#include "platform/base/num_error.h"

#include "platform/base/quote.h"

namespace vorlap {

namespace {

Error NumError(std::string_view text, std::string_view cause) {
  std::string message = "parsing ";
  AppendQuoted(message, text);
  message.append(": ");
  message.append(cause);
  return Error(std::move(message));
}

}  // namespace

Error NumSyntaxError(std::string_view text) { return NumError(text, "invalid syntax"); }

Error NumRangeError(std::string_view text) { return NumError(text, "value out of range"); }

}  // namespace vorlap

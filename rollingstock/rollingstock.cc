/*
 * Answers both free functions from one shared Cache, whose getters ask lookupEnv for the raw value
 * and turn a missing one into ErrNotFound. lookupEnv returns a copy from found_, or else calls
 * environment_ and stores what it finds. Upper-casing happens on the way out, on each call, so the
 * cache holds values as they were read.
 */
#include "rollingstock/rollingstock.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/base/utf8.h"

namespace vorlap::rollingstock {

// Allocated and never deleted, so the reference stays usable while static objects are destroyed at
// exit.
const Error& ErrNotFound = *new Error("environment variable not found");

namespace {

// The simple upper-case mapping of the C library's UTF-8 locale, independent
// of the process's own locale; ASCII only when that locale is unavailable.
char32_t ToUpper(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 0x20 : cp;
  if (utf8 == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

std::string ToUpperUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = DecodeUtf8(s, i);
    if (len == 0) {  // not UTF-8: keep the byte
      out.push_back(s[i]);
      ++i;
      continue;
    }
    AppendUtf8(out, ToUpper(cp));
    // Advances by the bytes read, not written: an upper-case form can take a different number of
    // bytes.
    i += len;
  }
  return out;
}

Cache& ProcessCache() {
  static Cache* const cache = new Cache();  // never destroyed
  return *cache;
}

}  // namespace

Result<std::string> GetRollingStockNumber() { return ProcessCache().GetRollingStockNumber(); }

Result<std::string> GetRollingStockRSUType() { return ProcessCache().GetRollingStockRSUType(); }

Cache::Cache()
    : Cache([](const std::string& key) -> std::optional<std::string> {
        const char* value = std::getenv(key.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      }) {}

Cache::Cache(Environment environment) : environment_(std::move(environment)) {}

std::optional<std::string> Cache::lookupEnv(const std::string& key) {
  // Held from the search to the insertion, so that when several threads ask first for a variable
  // that exists, only one reads the environment.
  MutexLock lock(lock_);
  if (auto it = found_.find(key); it != found_.end()) return it->second;
  std::optional<std::string> value = environment_(key);
  if (!value) return std::nullopt;
  return found_.emplace(key, std::move(*value)).first->second;
}

Result<std::string> Cache::GetRollingStockNumber() {
  std::optional<std::string> value = lookupEnv("KIVO_RSU_NR");
  if (!value) return ErrNotFound;
  return std::move(*value);
}

Result<std::string> Cache::GetRollingStockRSUType() {
  std::optional<std::string> value = lookupEnv("KIVO_RSU_TYPE");
  if (!value) return ErrNotFound;
  return ToUpperUtf8(*value);
}

}  // namespace vorlap::rollingstock

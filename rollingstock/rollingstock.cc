#include "rollingstock/rollingstock.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/utf8.h"

namespace vorlap::rollingstock {

const Error& ErrNotFound = *new Error("environment variable not found");

namespace {

Mutex g_lock;  // also held for the environment read
// Found variables; never destroyed.
auto* const g_cache VORLAP_PT_GUARDED_BY(g_lock) = new std::map<std::string, std::string>();

// The variable's value and whether it exists; found values are cached.
std::optional<std::string> lookupEnv(const std::string& key) {
  MutexLock lock(g_lock);
  if (auto it = g_cache->find(key); it != g_cache->end()) return it->second;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return g_cache->emplace(key, value).first->second;
}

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
    i += len;
  }
  return out;
}

}  // namespace

Result<std::string> GetRollingStockNumber() {
  std::optional<std::string> value = lookupEnv("KIVO_RSU_NR");
  if (!value) return ErrNotFound;
  return std::move(*value);
}

Result<std::string> GetRollingStockRSUType() {
  std::optional<std::string> value = lookupEnv("KIVO_RSU_TYPE");
  if (!value) return ErrNotFound;
  return ToUpperUtf8(*value);
}

void ResetCacheForTesting() {
  MutexLock lock(g_lock);
  g_cache->clear();
}

}  // namespace vorlap::rollingstock

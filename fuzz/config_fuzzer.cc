// Fuzz target of the layered configuration loader. An input is a YAML text,
// then (after the first NUL byte, when there is one) environment lines
// "name=value" separated by line feeds; each name is set with the service's
// prefix "VORLAP__" in front, except "OTEL_ENDPOINT", which goes through the
// service's custom mapping. The service's record is loaded and validated.
//
// Checks that loading returns (sanitizers watch memory and undefined
// behaviour), and that a successful load is repeatable: the same layers
// again give the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/loader.h"
#include "internal/config.h"

namespace {

using vorlap::Error;
using vorlap::Result;

class OneFile final : public vorlap::config::FileSystem {
 public:
  explicit OneFile(std::string text) : text_(std::move(text)) {}
  Result<std::string> ReadFile(const std::string&) const override { return text_; }

 private:
  std::string text_;
};

// The names set for the previous input, unset before the next one.
std::vector<std::string>& SetNames() {
  static auto* names = new std::vector<std::string>();
  return *names;
}

void SetEnvironment(std::string_view lines) {
  for (const std::string& n : SetNames()) ::unsetenv(n.c_str());
  SetNames().clear();
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    const std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view key = line.substr(0, eq);
    if (key.find('\0') != std::string_view::npos) continue;
    std::string name = key == "OTEL_ENDPOINT" ? std::string(key) : "VORLAP__" + std::string(key);
    std::string value(line.substr(eq + 1));
    if (value.find('\0') != std::string::npos) continue;
    if (::setenv(name.c_str(), value.c_str(), 1) == 0) SetNames().push_back(std::move(name));
  }
}

std::string Describe(const vorlap::internal::Config& c) {
  std::string s;
  s += c.SpoolDirectory + "|" + c.OTelEndpoint + "|" + std::to_string(c.ScrapeInterval.count()) + "|" +
       std::to_string(c.ReadInterval.count()) + "|" + std::to_string(c.Service.Port);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const OneFile fs(std::string(input.substr(0, nul)));
  SetEnvironment(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  const vorlap::config::EnvMapping mapping{{"OTEL_ENDPOINT", "otel_endpoint"}};
  vorlap::internal::Config first = vorlap::internal::NewConfig();
  const Error err = vorlap::config::LoadIntoMultiple(first, "vorlap", &fs, {"vorlap.yml"}, mapping);
  (void)first.Validate();
  if (err) return 0;

  vorlap::internal::Config second = vorlap::internal::NewConfig();
  if (vorlap::config::LoadIntoMultiple(second, "vorlap", &fs, {"vorlap.yml"}, mapping) ||
      Describe(first) != Describe(second)) {
    std::fprintf(stderr, "a successful load is not repeatable\n");
    std::abort();
  }
  return 0;
}
